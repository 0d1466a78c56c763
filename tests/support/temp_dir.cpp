/*
 * Gives tests a scratch directory and small file helpers, and can make a directory refuse new
 * files. Refusal is judged by really creating a probe file, first with the write permission
 * dropped and then, if that was not enough, with the immutable flag set. The destructor lifts both
 * throughout the tree before deleting it, since either can block removal.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillbox::testing {
namespace {

bool can_create_in(const std::filesystem::path& dir) {
  const auto probe = dir / ".probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

bool set_immutable(const std::filesystem::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes this one bit and keeps the directory's other attribute flags as they were read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "quillbox-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  make_writable(path_);
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
    // The iterator enters a subdirectory only on its next step, after this call has opened it up.
    if (entry.is_directory(ec)) make_writable(entry.path());
  }
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool make_unwritable(const std::filesystem::path& dir) {
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (!can_create_in(dir)) return true;
  // Root ignores permissions; the immutable flag stops it too.
  if (set_immutable(dir, true) && !can_create_in(dir)) return true;
  make_writable(dir);
  return false;
}

void make_writable(const std::filesystem::path& dir) {
  // The flag goes first, because the permissions of an immutable directory cannot be changed.
  set_immutable(dir, false);
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
}

}  // namespace quillbox::testing
