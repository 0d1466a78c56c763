#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "platform/atomic_file.hpp"

namespace quillbox {

// Text of an operating-system error number, e.g. "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// What read_file takes when the caller names no limit.
inline constexpr std::size_t kReadFileLimit = 64 * 1024 * 1024;

// Reads a whole regular file (a link to one is followed) of at most
// `max_bytes` bytes into memory. Anything else is refused, saying what it
// is, before it is opened: a FIFO would block the reader until someone
// writes to it, and a device such as /dev/zero never ends. A larger file
// is refused without reading past the limit.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kReadFileLimit);

// The sibling temporary name for a file the program owns: "config.json"
// becomes "config.json.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

}  // namespace quillbox
