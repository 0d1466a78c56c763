#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace quillbox {

// Replaces `target` atomically with `content`: writes the sibling `temp`
// file, flushes it to disk and moves it over the target durably, so readers
// see the old or the new content, never a mix. A failure leaves the target
// untouched. `permissions` are the owner/group/other bits (0644, 0600) the
// file gets where the system keeps such bits.
Result<void> write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                                   std::string_view content, std::uint32_t permissions = 0644);

}  // namespace quillbox
