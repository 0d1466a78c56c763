#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace quillbox {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Error os_error(const std::string& what, int error_number) { return Error(what, Error(os_error_text(error_number))); }

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error("failed to open " + path.string(), errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("failed to read " + path.string(), errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  auto temp = target;
  temp += ".tmp";
  return temp;
}

Result<void> write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                                   std::string_view content, mode_t mode) {
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return os_error("failed to create " + temp.string(), errno);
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
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return success();
}

}  // namespace quillbox
