#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "platform/atomic_file.hpp"

namespace quillbox {

// Text of an operating-system error number, e.g. "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// Reads a whole file into memory.
Result<std::string> read_file(const std::filesystem::path& path);

// The sibling temporary name for a file the program owns: "config.json"
// becomes "config.json.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

}  // namespace quillbox
