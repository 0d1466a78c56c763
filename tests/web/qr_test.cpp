#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/qr.hpp"

namespace quillbox {
namespace {

// The modules read back from the markup, after checking that the markup has
// exactly the expected shape: the svg tag, the white background, one rect per
// dark module in row-major order, and the closing tag.
struct ParsedQr {
  int units = 0;                        // width and height of the drawing
  int size = 0;                         // modules per side
  std::vector<std::vector<bool>> dark;  // [row][column]

  bool at(int column, int row) const { return dark[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)]; }
  int version() const { return (size - 17) / 4; }
};

std::string svg_head(int n) {
  const std::string s = std::to_string(n);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + s + "\" height=\"" + s + "\" viewBox=\"0 0 " + s + " " +
         s + "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
}

std::string dark_rect(int column, int row) {
  return "<rect x=\"" + std::to_string(30 + 10 * column) + "\" y=\"" + std::to_string(30 + 10 * row) +
         "\" width=\"10\" height=\"10\" fill=\"#000\"/>";
}

bool consume(std::string_view& rest, std::string_view expected) {
  if (!rest.starts_with(expected)) return false;
  rest.remove_prefix(expected.size());
  return true;
}

std::optional<int> consume_number(std::string_view& rest) {
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 6 || (digits > 1 && rest[0] == '0')) return std::nullopt;
  const int value = std::stoi(std::string(rest.substr(0, digits)));
  rest.remove_prefix(digits);
  return value;
}

// Fails the current test (and returns nothing) on any deviation.
std::optional<ParsedQr> parse_svg(std::string_view svg) {
  std::string_view rest = svg;
  ParsedQr qr;
  std::string_view width_text = rest;
  if (!consume(width_text, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"")) {
    ADD_FAILURE() << "bad start: " << svg.substr(0, 80);
    return std::nullopt;
  }
  const auto n = consume_number(width_text);
  if (!n || (*n - 60) % 10 != 0 || *n < 270) {
    ADD_FAILURE() << "bad width: " << svg.substr(0, 80);
    return std::nullopt;
  }
  qr.units = *n;
  qr.size = (*n - 60) / 10;
  qr.dark.assign(static_cast<std::size_t>(qr.size), std::vector<bool>(static_cast<std::size_t>(qr.size), false));
  if (!consume(rest, svg_head(*n))) {
    ADD_FAILURE() << "bad head: " << svg.substr(0, 200);
    return std::nullopt;
  }
  long previous = -1;
  while (rest.starts_with("<rect ")) {
    const auto element = rest.substr(0, rest.find('>') + 1);
    std::optional<int> x, y;
    bool ok = consume(rest, "<rect x=\"") && (x = consume_number(rest)) && consume(rest, "\" y=\"") &&
              (y = consume_number(rest)) && consume(rest, "\" width=\"10\" height=\"10\" fill=\"#000\"/>");
    if (!ok || (*x - 30) % 10 != 0 || (*y - 30) % 10 != 0 || *x < 30 || *y < 30 || *x > *n - 40 || *y > *n - 40) {
      ADD_FAILURE() << "bad module element: " << element;
      return std::nullopt;
    }
    const int column = (*x - 30) / 10;
    const int row = (*y - 30) / 10;
    const long position = static_cast<long>(row) * qr.size + column;
    if (position <= previous) {
      ADD_FAILURE() << "module out of row-major order: " << element;
      return std::nullopt;
    }
    previous = position;
    qr.dark[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = true;
  }
  if (rest != "</svg>") {
    ADD_FAILURE() << "bad end: " << rest.substr(0, 80);
    return std::nullopt;
  }
  return qr;
}

// The parts of every QR code that do not depend on the data, plus the error
// correction level bits of both format information copies (level M).
void expect_fixed_patterns(const ParsedQr& qr, std::string_view what) {
  const int size = qr.size;
  const auto expect_finder = [&](int left, int top) {
    for (int dy = -1; dy <= 7; ++dy) {
      for (int dx = -1; dx <= 7; ++dx) {
        const int column = left + dx;
        const int row = top + dy;
        if (column < 0 || row < 0 || column >= size || row >= size) continue;
        const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
        const bool expected = ring != 2 && ring != 4;  // dark center and outer ring; light gap and separator
        EXPECT_EQ(qr.at(column, row), expected) << what << " finder at (" << column << ", " << row << ")";
      }
    }
  };
  expect_finder(0, 0);
  expect_finder(size - 7, 0);
  expect_finder(0, size - 7);
  for (int i = 8; i < size - 8; ++i) {
    EXPECT_EQ(qr.at(i, 6), i % 2 == 0) << what << " timing row, column " << i;
    EXPECT_EQ(qr.at(6, i), i % 2 == 0) << what << " timing column, row " << i;
  }
  // The always-dark module beside the lower-left finder, column 8.
  EXPECT_TRUE(qr.at(8, size - 8)) << what;
  // Format bits 14 and 13 carry the level (M = 00) masked with 0b10.
  EXPECT_TRUE(qr.at(0, 8)) << what << " level bits";
  EXPECT_FALSE(qr.at(1, 8)) << what << " level bits";
  EXPECT_TRUE(qr.at(8, size - 1)) << what << " level bits (second copy)";
  EXPECT_FALSE(qr.at(8, size - 2)) << what << " level bits (second copy)";
}

TEST(QrSvgTest, PicksTheSmallestVersionAtLevelM) {
  struct Case {
    const char* what;
    std::string text;
    int units;
  };
  const Case cases[] = {
      {"empty text", "", 270},
      {"server address", "http://192.168.1.5:9999", 310},
      {"server address with slash", "http://192.168.1.5:9999/", 310},
      {"14 bytes fill version 1", std::string(14, 'x'), 270},
      {"15 bytes need version 2", std::string(15, 'x'), 310},
      {"26 bytes fill version 2", std::string(26, 'x'), 310},  // level L would hold 32
      {"27 bytes need version 3", std::string(27, 'x'), 350},
      {"34 digits fill version 1 in numeric mode", std::string(34, '7'), 270},
      {"35 digits need version 2", std::string(35, '7'), 310},
      {"20 characters fill version 1 in alphanumeric mode", "HTTP://10.0.0.1:9999", 270},
      {"UTF-8 text as bytes", "Grüße, 世界", 310},  // 15 bytes
      {"2331 bytes fill version 40", std::string(2331, 'x'), 1830},
      {"5596 digits fill version 40", std::string(5596, '1'), 1830},
  };
  for (const auto& c : cases) {
    const std::string svg = build_qr_svg(c.text);
    const auto parsed = parse_svg(svg);
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(parsed->units, c.units) << c.what;
    expect_fixed_patterns(*parsed, c.what);
  }
}

TEST(QrSvgTest, TooMuchDataGivesEmptyText) {
  EXPECT_EQ(build_qr_svg(std::string(2332, 'x')), "");
  EXPECT_EQ(build_qr_svg(std::string(5597, '1')), "");
  EXPECT_EQ(build_qr_svg(std::string(7090, '1')), "");  // more than any level holds
  EXPECT_EQ(build_qr_svg(std::string(1 << 20, 'x')), "");
}

TEST(QrSvgTest, EncodesTextWithNulBytesWhole) {
  std::string with_nul = "a";
  with_nul += '\0';
  with_nul += std::string(13, 'x');  // 15 bytes: too long for version 1
  const auto parsed = parse_svg(build_qr_svg(with_nul));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version(), 2);
  EXPECT_NE(build_qr_svg(std::string("a\0", 2)), build_qr_svg("a"));
}

TEST(QrSvgTest, WritesTheExactMarkup) {
  const std::string svg = build_qr_svg("http://192.168.1.5:9999");
  // The top row starts with the seven dark modules of the upper-left finder.
  std::string expected_start =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"310\" height=\"310\" viewBox=\"0 0 310 310\" "
      "shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
  for (int column = 0; column < 7; ++column) expected_start += dark_rect(column, 0);
  expected_start += "<rect x=\"";
  EXPECT_EQ(svg.substr(0, expected_start.size()), expected_start);
  // The last element closes the svg right after a module of the bottom row
  // (which always holds the lower-left finder).
  const std::string expected_end = "\" y=\"270\" width=\"10\" height=\"10\" fill=\"#000\"/></svg>";
  ASSERT_GE(svg.size(), expected_end.size());
  EXPECT_EQ(svg.substr(svg.size() - expected_end.size()), expected_end);
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  EXPECT_EQ(svg.find("<?xml"), std::string::npos);
}

// The complete code of a short text, drawn as rows of modules ('#' dark):
// version 1, level M, mask 6 by the standard penalty rules. An independent
// reader decodes this picture as "http://q.lan".
TEST(QrSvgTest, FullSmallExample) {
  const char* const picture[] = {
      "#######.#..#..#######", "#.....#.###...#.....#", "#.###.#.#..##.#.###.#", "#.###.#..##...#.###.#",
      "#.###.#.###.#.#.###.#", "#.....#..#.##.#.....#", "#######.#.#.#.#######", "..........###........",
      "#..######...##..#.###", ".#..##.#..#.#.##.###.", ".####.###.#..##..####", "...#.#.##..#...#..#..",
      "...#####.#...#.....#.", "........#.#.#...####.", "#######.#...#####.#..", "#.....#.###..###.##.#",
      "#.###.#.##......#..#.", "#.###.#.####.##..##..", "#.###.#...#.#########", "#.....#...###.#.#.###",
      "#######.#...####.#...",
  };
  std::string expected = svg_head(270);
  for (int row = 0; row < 21; ++row) {
    for (int column = 0; column < 21; ++column) {
      if (picture[row][column] == '#') expected += dark_rect(column, row);
    }
  }
  expected += "</svg>";
  EXPECT_EQ(build_qr_svg("http://q.lan"), expected);
}

}  // namespace
}  // namespace quillbox
