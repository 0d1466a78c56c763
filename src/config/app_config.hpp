#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "i18n/language.hpp"

namespace quillbox {

enum class ReplacementType : std::uint8_t { Text = 0, Shortcut = 1 };

// What a pad cell does: send its key chord, or ask the PC to restart or
// shut down.
enum class SlotType : std::uint8_t { Shortcut, System };
enum class SystemAction : std::uint8_t { Restart, Shutdown };

// How the main window's home page is backed.
enum class HomeBackgroundMode : std::uint8_t { DefaultImage, SolidColor, CustomImage };

// The names the settings file stores.
std::string_view slot_type_name(SlotType type);
std::string_view system_action_name(SystemAction action);
std::string_view home_background_mode_name(HomeBackgroundMode mode);

// A stored system action, trimmed and in any letter case; none for any
// other text.
std::optional<SystemAction> parse_system_action(std::string_view text);
// A stored mode by its exact name; none for any other text.
std::optional<HomeBackgroundMode> parse_home_background_mode(std::string_view text);

// One cell of the phone's shortcut pad.
struct ShortcutPadSlot {
  std::string name;
  std::string shortcut;
  std::string slot_type = "Shortcut";  // "Shortcut" or "System"
  std::string system_action;           // "Restart" or "Shutdown" in a System slot
  std::string background_color;
  std::string text_color;
  Json extra = Json::object();  // unrecognised keys, in read order

  // System only for the exact name "System", as stored after normalizing.
  SlotType type() const {
    return slot_type == slot_type_name(SlotType::System) ? SlotType::System : SlotType::Shortcut;
  }
  std::optional<SystemAction> action() const { return parse_system_action(system_action); }

  friend bool operator==(const ShortcutPadSlot&, const ShortcutPadSlot&) = default;
};

// A trigger text replaced by other text or by a key chord.
struct ReplacementRule {
  std::string trigger;
  ReplacementType type = ReplacementType::Text;
  std::string replacement;
  bool is_enabled = true;
  bool suppress_punctuation = false;
  std::string description;
  Json extra = Json::object();

  friend bool operator==(const ReplacementRule&, const ReplacementRule&) = default;
};

// The newest update offer seen and not yet installed.
struct AvailableUpdateInfo {
  std::string version;
  std::optional<std::map<std::string, std::string>> changes;  // language code -> notes
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;

  friend bool operator==(const AvailableUpdateInfo&, const AvailableUpdateInfo&) = default;
};

// A monitor's rectangle in screen pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Size rules of a window whose size the settings keep, in pixels.
struct WindowSizeRule {
  double default_width;
  double default_height;
  double min_width;
  double max_width;
  double min_height;
  double max_height;
};
inline constexpr WindowSizeRule kMainWindowSize{880, 1165, 760, 3840, 560, 2160};
inline constexpr WindowSizeRule kSettingsWindowSize{800, 800, 720, 3840, 560, 2160};
inline constexpr WindowSizeRule kUpdaterWindowSize{620, 480, 480, 3840, 400, 2160};
inline constexpr WindowSizeRule kColorPickerWindowSize{800, 530, 800, 800, 530, 530};

// The persisted settings record. Members follow the order in which the
// settings file lists them.
struct AppConfig {
  std::uint16_t port = 9999;
  std::optional<std::int32_t> main_window_x;
  std::optional<std::int32_t> main_window_y;
  float main_window_width = static_cast<float>(kMainWindowSize.default_width);
  float main_window_height = static_cast<float>(kMainWindowSize.default_height);
  std::optional<std::int32_t> settings_window_x;
  std::optional<std::int32_t> settings_window_y;
  float settings_window_width = static_cast<float>(kSettingsWindowSize.default_width);
  float settings_window_height = static_cast<float>(kSettingsWindowSize.default_height);
  std::optional<std::int32_t> updater_window_x;
  std::optional<std::int32_t> updater_window_y;
  float updater_window_width = static_cast<float>(kUpdaterWindowSize.default_width);
  float updater_window_height = static_cast<float>(kUpdaterWindowSize.default_height);
  std::string web_title = "Quillbox";
  bool auto_hide_on_start = false;
  std::uint64_t scan_interval = 500;
  std::string language = "System";
  std::string web_clear_text = "清除输入框";
  bool show_web_clear_icon = false;
  std::uint64_t debounce_ms = 150;
  bool shortcut_pad_enabled = false;
  std::uint8_t shortcut_pad_rows = 5;
  std::uint8_t shortcut_pad_cols = 4;
  std::vector<ShortcutPadSlot> shortcut_pad_slots;
  std::vector<std::string> custom_colors;
  std::string window_background = "#1a1a2e";
  std::string title_gradient_start = "#00d9ff";
  std::string title_gradient_end = "#00ff88";
  std::string btn_start_bg = "#E1A900";
  std::string btn_start_text = "#000000";
  std::string btn_stop_bg = "#00B050";
  std::string btn_stop_text = "#FFFFFF";
  std::string log_background = "#16213e";
  std::string log_text = "#00ff88";
  std::string link_color = "#666666";
  std::string status_bg = "#44444D";
  std::string status_text = "#BFBFBF";
  bool show_status_bar = false;
  std::string home_background_mode = "DefaultImage";  // a HomeBackgroundMode name
  std::string home_background_image_path;
  std::uint8_t home_background_overlay_opacity = 67;
  std::string web_bg_gradient_start = "#1a1a2e";
  std::string web_bg_gradient_end = "#0f3460";
  std::string web_title_gradient_start = "#00d9ff";
  std::string web_title_gradient_end = "#00ff88";
  std::string web_title_bar_color = "#A5A5A5";
  std::string web_input_height = "100px";
  std::string input_bg = "rgba(255,255,255,0.05)";
  std::string input_text = "#ffffff";
  std::string input_border_focus = "#00d9ff";
  std::string btn_clear_bg_start = "#FFC000";
  std::string btn_clear_bg_end = "#FFB000";
  std::string btn_clear_text = "#000000";
  std::string btn_clear_shadow = "rgba(255,192,0,0.4)";
  std::string global_suppressed_chars = "，。,.？?";
  bool use_client_side_rules = false;
  std::vector<ReplacementRule> rules;
  std::optional<AvailableUpdateInfo> available_update;
  Json extra = Json::object();  // unrecognised keys, in read order

  // Every default, with the shortcut pad named in the language that the
  // setting "System" resolves to.
  static AppConfig defaults();
  // The same with the shortcut pad named in the given language.
  static AppConfig defaults(UiLanguage pad_language);

  // The stored mode; DefaultImage for an unknown name.
  HomeBackgroundMode background_mode() const {
    return parse_home_background_mode(home_background_mode).value_or(HomeBackgroundMode::DefaultImage);
  }

  // Brings every field into its allowed set; never fails.
  void normalize();

  // Reads a record from a JSON value; a wrong type or an out-of-range number
  // makes the whole record unreadable. Missing keys take their defaults.
  static Result<AppConfig> from_json(const Json& value);
  Json to_json() const;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

Result<ShortcutPadSlot> shortcut_pad_slot_from_json(const Json& value);
Json to_json(const ShortcutPadSlot& slot);
Result<ReplacementRule> replacement_rule_from_json(const Json& value);
Json to_json(const ReplacementRule& rule);
Result<AvailableUpdateInfo> available_update_from_json(const Json& value);
Json to_json(const AvailableUpdateInfo& info);

// The 20 slots of the default 5 x 4 pad, named in the given language.
std::vector<ShortcutPadSlot> default_shortcut_pad(UiLanguage language);

// The two built-in replacement rules.
std::vector<ReplacementRule> default_rules();

// Whether a text is an accepted color: "#" with 3, 4, 6 or 8 hex digits, or
// a lower-case rgb()/rgba() form.
bool is_valid_color(std::string_view text);

// Whether a settings key names a color the color picker may set.
bool is_color_field(std::string_view key);

// Whether a stored window position may be used: both coordinates present
// and at least 80 x 40 pixels of the window on one monitor.
bool is_position_visible(std::optional<std::int32_t> x, std::optional<std::int32_t> y, float width, float height,
                         const std::vector<ScreenRect>& monitors);

}  // namespace quillbox
