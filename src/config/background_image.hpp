#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox {

// The picture files the home background accepts.
struct ImageType {
  std::string_view extension;  // lower case, without the dot
  std::string_view media_type;
};
inline constexpr std::array<ImageType, 4> kBackgroundImageTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"bmp", "image/bmp"},
}};

// The extensions above, for a file dialog's filter.
std::vector<std::string> background_image_extensions();

// The media type of a picture by its extension in any letter case; none
// for any other file.
std::optional<std::string_view> background_image_media_type(const std::filesystem::path& path);

// A stored picture path without surrounding blanks and double quotes.
std::string_view unquoted_image_path(std::string_view stored);

}  // namespace quillbox
