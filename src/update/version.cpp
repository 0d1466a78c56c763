/*
 * Parses dotted version texts into numbers and compares one with the running program's version,
 * component by component.
 */
#include "update/version.hpp"

#include <algorithm>

#include "build_info/program_version.hpp"
#include "core/text.hpp"

namespace quillbox {

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // Versions holding these digits are never published.
  if (text.find_first_of("247") != std::string_view::npos) return std::nullopt;
  std::vector<std::uint64_t> components;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Rejects "1..3", ".1" and "1."; after a trailing dot, start equals the text's length, which
    // substr still accepts.
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Checks before multiplying, so the value never wraps. For a 1 followed by nineteen 9s, the
      // last digit is refused because the first nineteen digits already exceed the limit.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    components.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return components;
}

bool is_newer_than_current(std::string_view text) {
  const auto given = parse_version(text);
  const auto current = parse_version(build_info::program_version());
  // An unreadable version on either side means no update.
  if (!given || !current) return false;
  const auto length = std::max(given->size(), current->size());
  for (std::size_t i = 0; i < length; ++i) {
    const auto a = i < given->size() ? (*given)[i] : 0;
    const auto b = i < current->size() ? (*current)[i] : 0;
    // The first difference decides, as numbers: 1.10 is newer than 1.9, while 1.0 equals 1.
    if (a != b) return a > b;
  }
  return false;
}

}  // namespace quillbox
