#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

#include <chrono>
#include <string>

#include "platform/power.hpp"

namespace quillbox {

// Restarts or shuts down the PC through systemd-logind on the D-Bus system
// bus: CanReboot / CanPowerOff must answer "yes", then Reboot(false) /
// PowerOff(false) is called. Never asks for interactive authorization.
//
// Every call opens its own private bus connection and closes it again, so
// the object may be used from any number of threads at once. Connecting and
// each method call are bounded by `timeout`, so a hung bus or service cannot
// block the caller for long.
class LogindPower : public PowerControl {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // `bus_address` is a D-Bus address such as "unix:path=/run/x/bus"; empty
  // means the system bus.
  explicit LogindPower(std::string bus_address = {}, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Errors (outermost message): "failed to enable shutdown privilege" when
  // the bus or logind cannot be reached or logind does not answer "yes";
  // "logind Reboot failed" / "logind PowerOff failed" when logind refuses
  // the request itself. Success means logind accepted the request.
  Result<void> power_action(PowerAction action) override;

 private:
  std::string bus_address_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quillbox
