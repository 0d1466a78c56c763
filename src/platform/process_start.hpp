#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quillbox {

// Starts `program` with `arguments` as a process of its own that outlives
// the caller and is not its child; nothing waits for it. Fails when the
// program cannot be run at all.
Result<void> start_detached_process(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace quillbox
