#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace quillbox {

// Flushes a written file's content to the disk.
Result<void> sync_file_to_disk(const std::filesystem::path& path);

// Moves `from` over `to` in one step, replacing any file there, and makes
// the move itself survive a crash (the directory entry is flushed too).
Result<void> replace_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quillbox
