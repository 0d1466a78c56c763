/*
 * Copies the text byte by byte, swapping each "<" for its six-character JSON escape.
 */
#include "core/script_json.hpp"

namespace quillbox {

std::string json_for_script(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (char ch : json_text) {
    if (ch == '<')
      out += "\\u003c";
    else
      out += ch;
  }
  return out;
}

}  // namespace quillbox
