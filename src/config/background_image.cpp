/*
 * Judges background pictures by path text and the kBackgroundImageTypes table alone, without
 * opening a file.
 */
#include "config/background_image.hpp"

#include "core/text.hpp"

namespace quillbox {

std::vector<std::string> background_image_extensions() {
  std::vector<std::string> out;
  for (const auto& type : kBackgroundImageTypes) out.emplace_back(type.extension);
  return out;
}

std::optional<std::string_view> background_image_media_type(const std::filesystem::path& path) {
  const auto extension = ascii_lower(path.extension().string());
  // Without this check an empty extension would make substr(1) throw.
  if (extension.size() < 2) return std::nullopt;
  for (const auto& type : kBackgroundImageTypes) {
    if (std::string_view(extension).substr(1) == type.extension) return type.media_type;
  }
  return std::nullopt;
}

std::string_view unquoted_image_path(std::string_view stored) {
  // Blanks are trimmed before quotes, so blanks inside the quotes stay. The result points into the
  // caller's text, which must outlive it.
  auto text = trim(stored);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace quillbox
