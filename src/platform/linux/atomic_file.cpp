#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file.hpp"
#include "linux/handles.hpp"

namespace quillbox {
namespace {

// Log lines show an error's message alone, so the reason goes into it.
Error os_error(const std::string& what, int error_number) { return Error(what + ": " + os_error_text(error_number)); }

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                                   std::string_view content, std::uint32_t permissions) {
  const auto mode = static_cast<mode_t>(permissions);
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return os_error("failed to create " + temp.string(), errno);
    // A temporary file left by an earlier failed write keeps its old mode.
    if (::fchmod(fd.get(), mode) != 0) return os_error("failed to create " + temp.string(), errno);
    std::size_t written = 0;
    while (written < content.size()) {
      ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error("failed to write " + temp.string(), errno);
      }
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return os_error("failed to flush " + temp.string(), errno);
    if (::close(fd.release()) != 0) return os_error("failed to write " + temp.string(), errno);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return os_error("failed to replace " + target.string(), errno);
  }
  // The rename is durable only once the directory entry is on disk.
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) ::fsync(dir_fd.get());
  return success();
}

}  // namespace quillbox
