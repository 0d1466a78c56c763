/*
 * Parses JSON strictly, renders it, and reads typed fields from it with errors that name the
 * field. parse_json rejects a byte order mark and NUL bytes itself, then runs nlohmann's SAX
 * parser; StrictSax checks each event for depth and duplicate keys before handing it to the
 * library's DOM builder, which fills the result. TrackingIterator and StrictSax share one cursor,
 * and that is how a rule broken in the middle of the text gets a position. The read_ functions
 * work afterwards on single values of the finished tree.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillbox {
namespace {

// Iterator over the input that records how far the lexer has read, so that
// the SAX layer can tell where a duplicate key or a too-deep value is.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points to a variable outside the iterator, because the parser copies its iterators and each
  // copy has to report progress to the same place.
  const char** cursor = nullptr;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
    *cursor = p;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p == b.p; }
  friend bool operator!=(const TrackingIterator& a, const TrackingIterator& b) { return a.p != b.p; }
};

std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// Returning false from an event stops the parse, with the reason left in error_. The DOM builder
// is created with exceptions turned off, so its failures also arrive as false.
class StrictSax {
 public:
  StrictSax(Json& root, std::string_view text, const char** cursor) : dom_(root, false), text_(text), cursor_(cursor) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  // Only a number written with a minus sign arrives here, so zero means
  // "-0": kept as the negative zero it is, which no unsigned reader takes.
  bool number_integer(Json::number_integer_t v) {
    if (v == 0) return dom_.number_float(-0.0, "-0");
    return dom_.number_integer(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    // One key set per open object, so nested and sibling objects may reuse each other's names.
    // end_object must pop it to bring the enclosing object's set back.
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    // At this point the lexer has just read the key's closing quote, so that is the position
    // reported: {"a":1,"a":2} fails with column 10.
    if (!keys_.back().insert(k).second) {
      fail("duplicate key \"" + k + "\"");
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    // nlohmann's texts read "[json.exception.parse_error.101] parse error at
    // line 1, column 2: syntax error ..."; keep only the description and give
    // the position in the program's own form.
    std::string what = ex.what();
    if (auto bracket = what.find("] "); what.rfind("[json.exception.", 0) == 0 && bracket != std::string::npos) {
      what.erase(0, bracket + 2);
    }
    // Cuts through the first ": ", which removes the library's own line and column and leaves the
    // text from "syntax error" on.
    if (what.rfind("parse error", 0) == 0) {
      if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
    }
    // The position counts the characters read; the offending one is the last.
    if (error_.empty()) error_ = what + " at " + position_text(text_, position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // Arrays and objects share this count: level 128 is accepted and level 129 fails. A failed
    // enter is not undone, since the parse ends there.
    if (++depth_ > kMaxJsonDepth) {
      fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      return false;
    }
    return true;
  }
  void fail(const std::string& what) {
    // The first error wins; a later one would only be a consequence of it.
    if (error_.empty()) {
      error_ = what + " at " + position_text(text_, static_cast<std::size_t>(*cursor_ - text_.data()));
    }
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string_view text_;
  const char** cursor_;
  std::vector<std::unordered_set<std::string>> keys_;
  int depth_ = 0;
  std::string error_;
};

Error field_error(std::string_view field, const std::string& what) {
  return Error("invalid value for " + std::string(field) + ": " + what);
}

// Range checks run in 64 bits before the narrowing cast, so 300 read as u8 gives "integer 300 out
// of range, expected u8" and does not wrap to 44.
template <class T>
Result<T> read_integer(const Json& value, std::string_view field, std::string_view type_name) {
  const std::string expected = "expected " + std::string(type_name);
  // Must be tested first, because is_number_integer is also true for unsigned values.
  if (value.is_number_unsigned()) {
    auto n = value.get<Json::number_unsigned_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return field_error(field, "integer " + std::to_string(n) + " out of range, " + expected);
    }
    return static_cast<T>(n);
  }
  // Parsed text brings only negative numbers here, but a Json built in code from a signed integer
  // can be positive, so the upper limit is checked as well.
  if (value.is_number_integer()) {
    auto n = value.get<Json::number_integer_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return field_error(field, "integer " + std::to_string(n) + " out of range, " + expected);
      }
      return static_cast<T>(n);
    } else {
      if (n < 0) return field_error(field, "integer " + std::to_string(n) + " out of range, " + expected);
      if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return field_error(field, "integer " + std::to_string(n) + " out of range, " + expected);
      }
      return static_cast<T>(n);
    }
  }
  // StrictSax stores "-0" as a negative zero float, and signbit is what tells it from 0.0, which
  // compares equal but falls through to the type error below.
  if (value.is_number_float() && value.get<double>() == 0.0 && std::signbit(value.get<double>())) {
    if constexpr (std::numeric_limits<T>::is_signed) {
      return T{0};
    } else {
      return field_error(field, "integer -0 out of range, " + expected);
    }
  }
  return field_error(field, "found " + std::string(json_type_name(value)) + ", " + expected);
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    // nlohmann would skip a byte order mark silently; the program's files
    // must not carry one.
    return Error("byte order mark before the value at line 1 column 1");
  }
  // nlohmann ends the input at a NUL byte and would take what came before it.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // position_text expects a count of bytes read, so the index is raised by one: a NUL as the
    // first byte is at column 1.
    return Error("NUL byte at " + position_text(text, nul + 1));
  }
  Json root;
  const char* cursor = text.data();
  StrictSax sax(root, text, &cursor);
  TrackingIterator first{text.data(), &cursor};
  TrackingIterator last{text.data() + text.size(), &cursor};
  bool ok = false;
  try {
    // The two flags demand that the whole input is consumed, so text after the value is an error,
    // and that comments are not skipped.
    ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return Error(std::string("invalid JSON: ") + ex.what());
  }
  // The plain text covers a stop for which no event recorded a reason.
  if (!ok) return Error(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

// With the replace handler, invalid UTF-8 in a string is written as U+FFFD; the default handler
// would throw from dump.
std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json json_f32(float value) {
  if (!std::isfinite(value)) return Json(static_cast<double>(value));  // dumps as null
  // Through the shortest decimal text of the float, so 0.1f prints as 0.1
  // rather than as the double nearest to the float.
  char buffer[64];
  // The shortest text of a float is far below 64 characters, so there is room for the terminator
  // that strtod needs. Widening 0.1f directly would print 0.10000000149011612.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc{}) return Json(static_cast<double>(value));
  *end = '\0';
  return Json(std::strtod(buffer, nullptr));
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    // Both integer storage kinds get one name, as the difference means nothing to someone reading
    // the error.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

Result<std::uint8_t> read_u8(const Json& v, std::string_view f) { return read_integer<std::uint8_t>(v, f, "u8"); }
Result<std::uint16_t> read_u16(const Json& v, std::string_view f) { return read_integer<std::uint16_t>(v, f, "u16"); }
Result<std::uint64_t> read_u64(const Json& v, std::string_view f) { return read_integer<std::uint64_t>(v, f, "u64"); }
Result<std::int32_t> read_i32(const Json& v, std::string_view f) { return read_integer<std::int32_t>(v, f, "i32"); }

// Integers are accepted too, so 880 and 880.0 read the same.
Result<float> read_f32(const Json& value, std::string_view field) {
  if (value.is_number()) {
    // A value beyond float range becomes infinite; normalisation decides.
    return static_cast<float>(value.get<double>());
  }
  return field_error(field, "found " + std::string(json_type_name(value)) + ", expected f32");
}

// Nothing is converted: 0, 1 and "true" are errors.
Result<bool> read_bool(const Json& value, std::string_view field) {
  if (value.is_boolean()) return value.get<bool>();
  return field_error(field, "found " + std::string(json_type_name(value)) + ", expected a boolean");
}

Result<std::string> read_string(const Json& value, std::string_view field) {
  if (value.is_string()) return value.get<std::string>();
  return field_error(field, "found " + std::string(json_type_name(value)) + ", expected a string");
}

}  // namespace quillbox
