// Compares every embedded fixture with the file on disk, byte for byte.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/assets.hpp"

namespace {
// Binary mode keeps line endings as stored. A file that cannot be opened reads as an empty string,
// so it matches only an empty asset.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

int main() {
  int failures = 0;
  for (const char* name : {"bytes.bin", "empty.txt", "nested/text.txt"}) {
    auto embedded = quillbox::embedded_asset(name);
    if (!embedded || *embedded != read_file(name)) {
      std::fprintf(stderr, "embedded %s differs from the file\n", name);
      ++failures;
    }
  }
  // A name must match in full, so bytes without its .bin extension has to be unknown too.
  if (quillbox::embedded_asset("missing.txt") || quillbox::embedded_asset("bytes")) {
    std::fprintf(stderr, "an unknown name was found\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
