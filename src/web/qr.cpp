#include "web/qr.hpp"

#include <cstdint>
#include <exception>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

namespace quillbox {
namespace {

constexpr int kModuleUnits = 10;
constexpr int kQuietZoneUnits = 30;

// More bytes than any version holds at any error correction level (7089
// numeric characters at level L); longer texts are refused before encoding.
constexpr std::size_t kMaxEncodableLength = 7089;

std::vector<qrcodegen::QrSegment> make_segments(std::string_view text) {
  // The segment builder reads a C string, so a text holding a NUL byte is
  // encoded as bytes as a whole.
  if (text.find('\0') != std::string_view::npos) {
    return {qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
  }
  const std::string terminated(text);
  return qrcodegen::QrSegment::makeSegments(terminated.c_str());
}

}  // namespace

std::string build_qr_svg(std::string_view text) {
  if (text.size() > kMaxEncodableLength) return {};
  try {
    const auto code =
        qrcodegen::QrCode::encodeSegments(make_segments(text), qrcodegen::QrCode::Ecc::MEDIUM,
                                          qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION, -1, false);
    const int size = code.getSize();
    const std::string n = std::to_string(kModuleUnits * size + 2 * kQuietZoneUnits);

    std::string svg;
    svg.reserve(200 + static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 30);
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + n + "\" height=\"" + n + "\" viewBox=\"0 0 " + n +
           " " + n + "\" shape-rendering=\"crispEdges\">";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
    for (int row = 0; row < size; ++row) {
      for (int column = 0; column < size; ++column) {
        if (!code.getModule(column, row)) continue;
        svg += "<rect x=\"";
        svg += std::to_string(kQuietZoneUnits + kModuleUnits * column);
        svg += "\" y=\"";
        svg += std::to_string(kQuietZoneUnits + kModuleUnits * row);
        svg += "\" width=\"10\" height=\"10\" fill=\"#000\"/>";
      }
    }
    svg += "</svg>";
    return svg;
  } catch (const std::exception&) {
    // Too much data for any version (or no memory to build the markup).
    return {};
  }
}

}  // namespace quillbox
