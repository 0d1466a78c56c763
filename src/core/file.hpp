#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillbox {

// Text of an operating-system error number, e.g. "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// Reads a whole file into memory.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `target` atomically with `content`: writes the sibling `temp`
// file, flushes it to disk, renames it over the target and syncs the
// directory, so readers see the old or the new content, never a mix.
// A failure leaves the target untouched.
Result<void> write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                                   std::string_view content, mode_t mode = 0644);

// The sibling temporary name for a file the program owns: "config.json"
// becomes "config.json.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

}  // namespace quillbox
