// The strict JSON reader: whatever the bytes, it answers with a value or an
// error that says where; a value it reads prints in both of the program's
// forms as text it reads back to the same print; the typed readers agree
// with one another on every value in it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using quillbox::Json;
using quillbox::fuzz::check;

bool ends_with_position(const std::string& text) {
  const auto at = text.rfind(" at line ");
  if (at == std::string::npos) return false;
  const auto column = text.find(" column ", at);
  if (column == std::string::npos) return false;
  auto digits = [&](std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (auto i = from; i < to; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  return digits(at + 9, column) && digits(column + 8, text.size());
}

void check_typed_readers(const Json& value) {
  const auto u8 = quillbox::read_u8(value, "v");
  const auto u16 = quillbox::read_u16(value, "v");
  const auto u64 = quillbox::read_u64(value, "v");
  const auto i32 = quillbox::read_i32(value, "v");
  // A narrower unsigned reader takes only what the wider ones take, with
  // the same value.
  if (u8) check(u16 && u16.value() == u8.value(), "read_u8 accepts what read_u16 refuses");
  if (u16) check(u64 && u64.value() == u16.value(), "read_u16 accepts what read_u64 refuses");
  if (u64) check(value.is_number(), "read_u64 accepts a value that is no number");
  if (i32) check(value.is_number(), "read_i32 accepts a value that is no number");
  if (u64 && u64.value() <= 0x7FFFFFFF) {
    check(i32 && static_cast<std::uint64_t>(i32.value()) == u64.value(), "read_i32 refuses a small unsigned integer");
  }
  check(quillbox::read_f32(value, "v").ok() == value.is_number(), "read_f32 disagrees with the value's type");
  check(quillbox::read_bool(value, "v").ok() == value.is_boolean(), "read_bool disagrees with the value's type");
  check(quillbox::read_string(value, "v").ok() == value.is_string(), "read_string disagrees with the value's type");
  check(!quillbox::json_type_name(value).empty(), "a value without a type name");
  if (value.is_structured()) {
    for (const auto& member : value) check_typed_readers(member);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quillbox::parse_json(text);
  if (!parsed) {
    check(ends_with_position(parsed.error().message()), "a JSON error without its line and column");
    return 0;
  }
  check_typed_readers(*parsed);
  const auto compact = quillbox::to_compact_json(*parsed);
  for (const auto& printed : {compact, quillbox::to_pretty_json(*parsed)}) {
    auto again = quillbox::parse_json(printed);
    check(again.ok(), "the reader refuses what the writer printed");
    check(quillbox::to_compact_json(*again) == compact, "a value prints differently once read back");
  }
  return 0;
}
