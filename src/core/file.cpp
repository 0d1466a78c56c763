/*
 * Reads whole files in binary mode and turns C library failures into Error values, with the action
 * and path as the outer message and the system's text as its cause.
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

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.string().c_str(), "rb"));
  if (!file) return os_error("failed to open " + path.string(), errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, n);
    // A short read means either end of file or an error; ferror below tells them apart.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return os_error("failed to read " + path.string(), errno);
  return content;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  auto temp = target;
  // Appends to the file name itself; replace_extension would drop ".json" and operator/ would add
  // a folder level.
  temp += ".tmp";
  return temp;
}

}  // namespace quillbox
