#pragma once

#include "core/error.hpp"

namespace quillbox {

enum class PowerAction { Restart, Shutdown };

// Restarts or shuts down the PC.
class PowerControl {
 public:
  virtual ~PowerControl() = default;
  virtual Result<void> power_action(PowerAction action) = 0;
};

}  // namespace quillbox
