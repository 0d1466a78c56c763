/*
 * Reads whole files into memory under a size limit and words system errors for the rest of the
 * program. A read checks the file's type first, then its reported size, and then counts the bytes
 * that really arrive. Failures come back as an Error whose outer message names the path and whose
 * cause gives the reason.
 */
#include "core/file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quillbox {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Error os_error(const std::string& what, int error_number) { return Error(what, Error(os_error_text(error_number))); }

std::string file_type_name(std::filesystem::file_type type) {
  using enum std::filesystem::file_type;
  switch (type) {
    case directory: return "a directory";
    case fifo: return "a FIFO";
    case character: return "a character device";
    case block: return "a block device";
    case socket: return "a socket";
    default: return "a file of an unknown kind";
  }
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  // A missing file may also set the error code; it is left to the next check, which reports it as
  // ENOENT.
  if (status_error && status.type() != std::filesystem::file_type::not_found) {
    return os_error("failed to open " + path.string(), status_error.value());
  }
  if (status.type() == std::filesystem::file_type::not_found) {
    return os_error("failed to open " + path.string(), ENOENT);
  }
  if (status.type() != std::filesystem::file_type::regular) {
    return Error("failed to read " + path.string(), Error("not a regular file but " + file_type_name(status.type())));
  }
  const auto too_large = [&] {
    return Error("failed to read " + path.string(),
                 Error("larger than the " + std::to_string(max_bytes) + " bytes this file may have"));
  };
  // Files of the kernel's (/proc, /sys) report no size; the read below
  // stops at the limit all the same.
  std::error_code size_error;
  if (const auto size = std::filesystem::file_size(path, size_error); !size_error && size > max_bytes) {
    return too_large();
  }
  // Cleared so that a failure below does not report a number left by an earlier call.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.string().c_str(), "rb"));
  if (!file) return os_error("failed to open " + path.string(), errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    // The content never exceeds the limit, so the subtraction cannot wrap. With a limit of 100000,
    // a second block may bring at most 34464 bytes after a first of 65536.
    if (n > max_bytes - content.size()) return too_large();
    content.append(buffer, n);
    // A short block means the end of the file or an error; ferror tells them apart after the loop.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return os_error("failed to read " + path.string(), errno);
  return content;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  auto temp = target;
  temp += ".tmp";
  return temp;
}

}  // namespace quillbox
