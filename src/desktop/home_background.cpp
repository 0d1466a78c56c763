#include "desktop/home_background.hpp"

#include <filesystem>
#include <system_error>

#include "config/background_image.hpp"
#include "core/assets.hpp"
#include "core/base64.hpp"
#include "core/file.hpp"
#include "core/json.hpp"
#include "desktop/windows.hpp"

namespace quillbox {

namespace {

// The picture travels to the page as a data URL a third larger than the
// file; past this it is no window background.
constexpr std::size_t kBackgroundImageLimit = 32 * 1024 * 1024;

std::string data_url(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + base64_encode(bytes);
}

// Encoded on first use and then kept for the life of the program.
const std::string& default_background_url() {
  static const std::string url =
      data_url("image/jpeg", embedded_asset("background/default.jpg").value_or(std::string_view{}));
  return url;
}

}  // namespace

std::string home_background_json(AppState& state) {
  const auto& settings = state.settings();
  const auto mode = settings.background_mode();
  std::string key = settings.home_background_mode;
  std::filesystem::path path;
  bool is_file = false;
  if (mode == HomeBackgroundMode::CustomImage) {
    const auto stored = unquoted_image_path(settings.home_background_image_path);
    key += '\n';
    key += stored;
    if (!stored.empty()) {
      path = std::filesystem::path(std::string(stored));
      std::error_code ec;
      const auto status = std::filesystem::status(path, ec);
      if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        const auto size = std::filesystem::file_size(path, ec);
        const auto written = std::filesystem::last_write_time(path, ec);
        if (!ec) {
          is_file = true;
          key += '\n' + std::to_string(size) + '\n' + std::to_string(written.time_since_epoch().count());
        }
      }
    }
  }
  if (key == state.home_background_key && !state.home_background_text.empty()) return state.home_background_text;

  Json background = Json::object();
  if (mode == HomeBackgroundMode::SolidColor) {
    background["kind"] = "solid";
    background["url"] = "";
  } else {
    std::string url;
    if (is_file) {
      if (const auto media_type = background_image_media_type(path)) {
        if (auto bytes = read_file(path, kBackgroundImageLimit)) url = data_url(*media_type, bytes.value());
      }
    }
    background["kind"] = "image";
    background["url"] = url.empty() ? default_background_url() : url;
  }
  state.home_background_key = std::move(key);
  state.home_background_text = to_compact_json(background);
  return state.home_background_text;
}

void push_home_background(AppState& state) {
  auto text = home_background_json(state);
  // pages_ready() clears last_home_background, so a freshly loaded page gets the document again.
  if (text == state.last_home_background) return;
  call_page_function(state, WindowKind::Main, "__QUILLBOX_SET_HOME_BACKGROUND__", text);
  state.last_home_background = std::move(text);
}

}  // namespace quillbox
