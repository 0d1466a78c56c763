#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillbox::testing {

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

// Makes a directory refuse new files, even for root where possible (the
// immutable flag). Returns false when this machine cannot do that; undo with
// make_writable.
bool make_unwritable(const std::filesystem::path& dir);
void make_writable(const std::filesystem::path& dir);

}  // namespace quillbox::testing
