#pragma once

#include <filesystem>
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

// The page template: "wwwroot/index.html" in `override_dir` while it exists
// and reads as UTF-8, else the built-in page.
std::string phone_page_template(const std::optional<std::filesystem::path>& override_dir);

// The phone page with the settings written into the template.
std::string build_phone_page(const AppConfig& config, std::string_view page_template);

// The small page a browser without the access key gets.
std::string build_access_denied_page(UiLanguage language);

// The program's icon file.
std::string_view program_icon();

}  // namespace quillbox
