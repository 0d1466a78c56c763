#pragma once

#include <string>
#include <string_view>

namespace quillbox {

// A JSON text made safe to stand inside an HTML script element: every "<"
// (which JSON allows only inside strings) becomes \u003c, so a value such as
// "</script>" or "<!--" cannot end or change the element. The result is JSON
// of the same value.
std::string json_for_script(std::string_view json_text);

}  // namespace quillbox
