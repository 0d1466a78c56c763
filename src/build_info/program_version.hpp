#pragma once

#include <string_view>

namespace quillbox::build_info {

// The running program's version: shown in titles and pages, sent as the
// user agent and compared with update offers. Each executable links exactly
// one definition: the release one (src/app/release_build.cpp) gives the
// project version; a test-only executable may give another.
std::string_view program_version();

}  // namespace quillbox::build_info
