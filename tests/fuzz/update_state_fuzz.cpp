// The update state file: whatever it holds is read or refused, and a state
// read from it is written the same way it reads back.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "update/update_state.hpp"

using quillbox::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = quillbox::parse_update_state(text);
  if (!state) return 0;
  const auto written = quillbox::render_update_state(*state);
  const auto read_back = quillbox::parse_update_state(written);
  check(read_back.ok() && *read_back == *state, "a state reads back different from what was written");
  check(quillbox::render_update_state(*read_back) == written, "a state writes differently once read back");
  return 0;
}
