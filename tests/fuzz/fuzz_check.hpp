#pragma once

// What the fuzz targets check beyond the sanitizers: a broken property is
// a crash, so libFuzzer keeps the input and the seed run fails.

#include <cstdio>
#include <cstdlib>

namespace quillbox::fuzz {

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace quillbox::fuzz
