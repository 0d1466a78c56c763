#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "i18n/language.hpp"

namespace quillbox {

// Keys of the UI text table are camelCase names such as "settingsTitle";
// pages may ask for any key, so they are plain texts.
using TextKey = std::string_view;

// Keys of the host message table, in table order; each key's name is its
// spelling here.
#define QUILLBOX_MESSAGE_KEYS(X)          \
  X(tray_start_failed)                    \
  X(start_service_failed_prefix)          \
  X(error_prefix)                         \
  X(open_brand_failed_prefix)             \
  X(open_program_directory_failed_prefix) \
  X(copy_failed)                          \
  X(unknown_ipc_prefix)                   \
  X(ipc_parse_failed_prefix)              \
  X(open_settings_failed_prefix)          \
  X(color_picker_missing_args)            \
  X(color_picker_unknown_field_prefix)    \
  X(open_color_picker_failed_prefix)      \
  X(color_picker_field_mismatch)          \
  X(color_picker_invalid_color)           \
  X(custom_colors_invalid_color)          \
  X(custom_colors_missing_args)           \
  X(custom_colors_write_failed_prefix)    \
  X(config_parse_failed_prefix)           \
  X(set_auto_start_failed_prefix)         \
  X(restart_service_failed_prefix)        \
  X(config_save_failed_prefix)            \
  X(main_position_save_failed_prefix)     \
  X(settings_position_save_failed_prefix) \
  X(image_files)                          \
  X(choose_background_image)              \
  X(phone_log_dropped_prefix)             \
  X(config_unreadable_prefix)             \
  X(web_sandbox_unavailable_prefix)       \
  X(page_reloaded)                        \
  X(access_key_missing_prefix)

enum class MessageKey : std::uint8_t {
#define QUILLBOX_MESSAGE_KEY_VALUE(name) name,
  QUILLBOX_MESSAGE_KEYS(QUILLBOX_MESSAGE_KEY_VALUE)
#undef QUILLBOX_MESSAGE_KEY_VALUE
};
inline constexpr std::size_t kMessageKeyCount = 0
#define QUILLBOX_MESSAGE_KEY_COUNT(name) +1
    QUILLBOX_MESSAGE_KEYS(QUILLBOX_MESSAGE_KEY_COUNT)
#undef QUILLBOX_MESSAGE_KEY_COUNT
    ;

std::string_view message_key_name(MessageKey key);

// The language's text for a UI key, else the English text, else "".
std::string_view lookup_text(UiLanguage language, TextKey key);

// The language's host message, else the English one.
std::string_view host_message(UiLanguage language, MessageKey key);
// The same, in the language that a `Language` setting resolves to.
std::string_view host_message(std::string_view language_setting, MessageKey key);

// The complete `uiText` object for pages: every English key, with the
// language's own texts where it has them.
Json build_ui_text(UiLanguage language);

// The entries a language's own UI table holds, in table order.
const std::vector<std::pair<std::string, std::string>>& ui_text_table(UiLanguage language);

// Per-language single texts.
std::string_view log_cleared_text(UiLanguage language);
std::string_view log_initial_text(UiLanguage language);
std::string_view status_stopped_text(UiLanguage language);
std::string_view status_receiving_text(UiLanguage language);
std::string_view foreground_detecting_text(UiLanguage language);
std::string_view default_clear_button_text(UiLanguage language);
std::string format_running_status(UiLanguage language, std::size_t connections);
std::string_view startup_failed_prefix_text(UiLanguage language);
std::string_view startup_failed_advice_text(UiLanguage language);

// The words of the foreground line.
struct ForegroundTexts {
  std::string no_window;        // the whole line when no window is active
  std::string untitled;         // the title of a window without one
  std::string unknown_program;  // the program when its process is unknown
  std::string window_label;     // the word before the window id
};
const ForegroundTexts& foreground_texts(UiLanguage language);

// The clear-button label a phone page shows for the configured text.
std::string localize_clear_button_text(std::string_view configured, UiLanguage language);

// The page a phone gets when it lacks the access key.
std::string_view access_denied_title(UiLanguage language);
std::string_view access_denied_message(UiLanguage language);

// Names of the 20 default shortcut-pad buttons, in slot order.
const std::vector<std::string>& default_shortcut_pad_names(UiLanguage language);

}  // namespace quillbox
