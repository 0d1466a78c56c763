// Prints the QR code SVG of its one argument, for the browser-side decode test.
#include <cstdio>
#include <string>

#include "web/qr.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quillbox_qr_svg TEXT\n", stderr);
    return 2;
  }
  const std::string svg = quillbox::build_qr_svg(argv[1]);
  if (std::fwrite(svg.data(), 1, svg.size(), stdout) != svg.size() || std::fflush(stdout) != 0) return 1;
  return 0;
}
