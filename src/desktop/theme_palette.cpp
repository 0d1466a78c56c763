/*
 * Builds a grid of 12 rows by 10 colors once, on first use, and returns the same list by reference
 * on later calls.
 */
#include "desktop/theme_palette.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillbox {

const std::vector<std::string>& theme_palette() {
  static const std::vector<std::string> palette = [] {
    struct Rgb {
      double r, g, b;
    };
    auto mix = [](Rgb a, Rgb b, double x) {
      // Truncates instead of rounding, so 237.9 becomes 237.
      auto channel = [x](double from, double to) { return std::clamp(std::trunc(from + (to - from) * x), 0.0, 255.0); };
      return Rgb{channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
    };
    auto hex = [](Rgb c) {
      // Room for seven characters and the terminating null.
      char text[8];
      std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<unsigned>(c.r), static_cast<unsigned>(c.g),
                    static_cast<unsigned>(c.b));
      return std::string(text);
    };
    const Rgb white{255, 255, 255}, grey{0x85, 0x85, 0x85}, black{0, 0, 0};
    const Rgb bases[8] = {{0xC0, 0x00, 0x00}, {0xFF, 0xC0, 0x00}, {0xFF, 0xFF, 0x00}, {0x92, 0xD0, 0x50},
                          {0x00, 0xB0, 0x50}, {0x00, 0xB0, 0xF0}, {0x00, 0x70, 0xC0}, {0x70, 0x30, 0xA0}};
    std::vector<std::string> out;
    // Row 6 holds the plain bases; earlier rows fade them to white, later rows to black. In row 0,
    // C00000 moves 6/7 * 0.85 = 0.729 of the way to white and gives "#EDB9B9".
    for (int i = 0; i < 12; ++i) {
      out.push_back(hex(mix(white, grey, i / 11.0)));
      for (const auto& base : bases) {
        if (i == 6)
          out.push_back(hex(base));
        else if (i < 6)
          out.push_back(hex(mix(base, white, (6 - i) / 7.0 * 0.85)));
        else
          out.push_back(hex(mix(base, black, (i - 6) / 6.0 * 0.75)));
      }
      out.push_back(hex(mix(grey, black, i / 11.0)));
    }
    return out;
  }();
  return palette;
}

}  // namespace quillbox
