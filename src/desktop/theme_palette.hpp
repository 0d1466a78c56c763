#pragma once

#include <string>
#include <vector>

namespace quillbox {

// The 120 theme colors ("#RRGGBB"), row by row.
const std::vector<std::string>& theme_palette();

}  // namespace quillbox
