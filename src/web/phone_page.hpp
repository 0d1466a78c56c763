#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "core/json.hpp"
#include "i18n/language.hpp"

namespace quillbox {

// The text rules a phone applies itself: enabled Text rules, and only when
// the phone is asked to apply rules.
Json build_web_rules(const AppConfig& config);

// The shortcut pad as the phone page receives it.
Json build_shortcut_pad_json(const AppConfig& config);

// The theme style sheet of the phone page.
std::string build_phone_css(const AppConfig& config);

// The settings object of a config_update message.
Json build_runtime_config(const AppConfig& config);

// "&", "<" and ">" escaped in one pass; everything else as is.
std::string escape_title(std::string_view title);

// The built-in page, as compiled into the program.
std::string_view builtin_phone_page();

// The largest page override read: a page with its pictures inlined fits.
inline constexpr std::size_t kPageOverrideLimit = 8 * 1024 * 1024;

// The page template: "wwwroot/index.html" in `override_dir` while it exists
// and reads as UTF-8, else the built-in page. Read from disk on each call.
// When an override is there but cannot serve (no regular file, larger than
// kPageOverrideLimit, unreadable, not UTF-8), `unused` says why.
std::string phone_page_template(const std::optional<std::filesystem::path>& override_dir,
                                std::string* unused = nullptr);

// The phone page with the settings written into the template.
std::string build_phone_page(const AppConfig& config, std::string_view page_template);

// The served phone page, built once for each settings version, resolved
// language and override file (by its size and modification time) and then
// shared by every request until one of them changes.
class PhonePageCache {
 public:
  // `override_dir` may hold "wwwroot/index.html"; none serves only the
  // built-in page. `report` hears, once for each new reason, why an
  // override that is there is not served.
  explicit PhonePageCache(std::optional<std::filesystem::path> override_dir = std::nullopt,
                          std::function<void(const std::string&)> report = {});

  // The page for `settings`. Callers hand in the same object for as long as
  // the settings stay the same; a new object means new settings.
  std::shared_ptr<const std::string> page(std::shared_ptr<const AppConfig> settings);

 private:
  struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written;
    bool operator==(const FileStamp&) const = default;
  };
  struct Built {
    std::shared_ptr<const AppConfig> settings;
    UiLanguage language = UiLanguage::EnUs;
    std::optional<FileStamp> override_stamp;
    std::shared_ptr<const std::string> page;
  };
  std::optional<FileStamp> override_stamp() const;

  std::optional<std::filesystem::path> override_dir_;
  std::optional<std::filesystem::path> override_file_;
  std::function<void(const std::string&)> report_;
  std::mutex mutex_;
  std::shared_ptr<const Built> built_;
  std::string reported_;  // the last reason reported, under mutex_
};

// The small page a browser without the access key gets.
std::string build_access_denied_page(UiLanguage language);

// The program's icon file.
std::string_view program_icon();

// Where the phone page's own icon is served: one small PNG, which the page
// names so that phones need not fetch the icon file with all its images.
inline constexpr std::string_view kPageIconPath = "/icon.png";
std::string_view page_icon();

}  // namespace quillbox
