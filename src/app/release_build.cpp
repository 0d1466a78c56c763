// What an executable's build decides at link time: its version and the
// update settings it runs with. Every shipped executable and the unit tests
// link this release form; test-only executables link their own unit in its
// place, so the program holds no test hook.

#include "build_info/build_info.hpp"
#include "build_info/program_version.hpp"
#include "update/update_settings.hpp"

namespace quillbox {

namespace build_info {

std::string_view program_version() { return kVersion; }

}  // namespace build_info

UpdateSettings default_update_settings() { return compiled_update_settings(); }

}  // namespace quillbox
