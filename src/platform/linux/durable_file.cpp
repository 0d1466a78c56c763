/*
 * Wraps fsync and rename so that written content, and then the move that publishes it, reach the
 * disk; failures carry only the system's error text.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/file.hpp"
#include "linux/handles.hpp"

namespace quillbox {

Result<void> sync_file_to_disk(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error(os_error_text(errno));
  if (::fsync(fd.get()) != 0) return Error(os_error_text(errno));
  return success();
}

Result<void> replace_file_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error(os_error_text(errno));
  // A bare file name has an empty parent path; its folder is the current directory.
  auto dir = to.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) ::fsync(dir_fd.get());
  return success();
}

}  // namespace quillbox
