// The test-only form of an executable's link-time choices (see
// src/app/release_build.cpp): the version comes from the compile definition
// QUILLBOX_TEST_PROGRAM_VERSION, and the update settings can be pointed at
// a test's own HTTPS server through the environment:
//
//   QUILLBOX_TEST_UPDATE_BASE_URL  the manifest's address
//   QUILLBOX_TEST_UPDATE_EXE_URL   the executable's address
//   QUILLBOX_TEST_UPDATE_CA_FILE   the only authority trusted (PEM file)
//   QUILLBOX_TEST_UPDATE_WAIT_DIVISOR  shortens every pause by this factor
//
// Without them it behaves as the release form. Only executables built for
// tests link this unit; the shipped program never holds these names.

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "build_info/program_version.hpp"
#include "update/update_settings.hpp"

#ifndef QUILLBOX_TEST_PROGRAM_VERSION
#error "QUILLBOX_TEST_PROGRAM_VERSION must name the test executable's version"
#endif

namespace quillbox {

namespace build_info {

std::string_view program_version() { return QUILLBOX_TEST_PROGRAM_VERSION; }

}  // namespace build_info

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

UpdateSettings default_update_settings() {
  UpdateSettings settings = compiled_update_settings();
  const auto base_url = environment("QUILLBOX_TEST_UPDATE_BASE_URL");
  const auto exe_url = environment("QUILLBOX_TEST_UPDATE_EXE_URL");
  if (!base_url.empty() || !exe_url.empty()) {
    // The test's server alone: no compiled-in fallback is ever reached.
    settings.manifest_url = base_url;
    settings.executable_url = exe_url;
    settings.fallback_manifest_url.clear();
    settings.fallback_executable_url.clear();
  }
  if (const auto ca_file = environment("QUILLBOX_TEST_UPDATE_CA_FILE"); !ca_file.empty()) {
    settings.trust = TrustAnchors{};
    settings.trust.files.emplace_back(ca_file);
  }
  if (const auto divisor_text = environment("QUILLBOX_TEST_UPDATE_WAIT_DIVISOR"); !divisor_text.empty()) {
    long long divisor = 0;
    const auto* end = divisor_text.data() + divisor_text.size();
    if (std::from_chars(divisor_text.data(), end, divisor).ptr == end && divisor > 1) {
      settings.wait = [divisor](std::chrono::milliseconds duration) {
        std::this_thread::sleep_for(duration / divisor);
      };
    }
  }
  return settings;
}

}  // namespace quillbox
