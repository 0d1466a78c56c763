/*
 * Reads the settings record from JSON, writes it back and brings its values into range. The
 * for_each_* visitors name the fields of the settings, pad slots and rules once, and reading,
 * writing and the search for unknown keys all go through them; an update offer is handled by hand.
 * Reading starts from the defaults, keeps unknown keys in `extra` and fails as a whole on the
 * first bad field. It does not call normalize, which is a separate step that changes the record in
 * place and looks at the file system for the background picture.
 */
#include "config/app_config.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <span>
#include <type_traits>

#include "config/background_image.hpp"
#include "core/text.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {
namespace {

// The theme colors, each group in the order the settings file lists it.
// These tables are the only list of them: the file's field order, the
// normalisation and the color picker's field check all read them.
using ColorMember = std::string AppConfig::*;
// Pairs a settings key with a pointer to its member, so one table serves a const record being
// written, a mutable one being read and the built-in record that supplies fallback colors.
struct ColorField {
  std::string_view key;
  ColorMember member;
};
constexpr std::array<ColorField, 12> kMainWindowColors{{
    {"WindowBackground", &AppConfig::window_background},
    {"TitleGradientStart", &AppConfig::title_gradient_start},
    {"TitleGradientEnd", &AppConfig::title_gradient_end},
    {"BtnStartBg", &AppConfig::btn_start_bg},
    {"BtnStartText", &AppConfig::btn_start_text},
    {"BtnStopBg", &AppConfig::btn_stop_bg},
    {"BtnStopText", &AppConfig::btn_stop_text},
    {"LogBackground", &AppConfig::log_background},
    {"LogText", &AppConfig::log_text},
    {"LinkColor", &AppConfig::link_color},
    {"StatusBg", &AppConfig::status_bg},
    {"StatusText", &AppConfig::status_text},
}};
constexpr std::array<ColorField, 5> kPhoneTitleColors{{
    {"WebBgGradientStart", &AppConfig::web_bg_gradient_start},
    {"WebBgGradientEnd", &AppConfig::web_bg_gradient_end},
    {"WebTitleGradientStart", &AppConfig::web_title_gradient_start},
    {"WebTitleGradientEnd", &AppConfig::web_title_gradient_end},
    {"WebTitleBarColor", &AppConfig::web_title_bar_color},
}};
constexpr std::array<ColorField, 7> kPhoneInputColors{{
    {"InputBg", &AppConfig::input_bg},
    {"InputText", &AppConfig::input_text},
    {"InputBorderFocus", &AppConfig::input_border_focus},
    {"BtnClearBgStart", &AppConfig::btn_clear_bg_start},
    {"BtnClearBgEnd", &AppConfig::btn_clear_bg_end},
    {"BtnClearText", &AppConfig::btn_clear_text},
    {"BtnClearShadow", &AppConfig::btn_clear_shadow},
}};
// Used by normalize and is_color_field. for_each_field names the three groups one by one instead,
// because other fields stand between them in the file, so a further group has to be added in both
// places.
constexpr std::array<std::span<const ColorField>, 3> kThemeColors{kMainWindowColors, kPhoneTitleColors,
                                                                  kPhoneInputColors};

template <class Config, class F>
void for_each_color(Config& c, std::span<const ColorField> fields, F&& f) {
  for (const auto& [key, member] : fields) f(key, c.*member);
}

// Visits every recognised field of a record with its key, in written order.
template <class Config, class F>
void for_each_field(Config& c, F&& f) {
  // A field listed here is both read and written; one that is left out would have its key treated
  // as unknown and kept in `extra`. Config is deduced as const when writing and mutable when
  // reading. The order also decides which error is reported when several fields are bad, since
  // reading keeps the first.
  f("Port", c.port);
  f("MainWindowX", c.main_window_x);
  f("MainWindowY", c.main_window_y);
  f("MainWindowWidth", c.main_window_width);
  f("MainWindowHeight", c.main_window_height);
  f("SettingsWindowX", c.settings_window_x);
  f("SettingsWindowY", c.settings_window_y);
  f("SettingsWindowWidth", c.settings_window_width);
  f("SettingsWindowHeight", c.settings_window_height);
  f("UpdaterWindowX", c.updater_window_x);
  f("UpdaterWindowY", c.updater_window_y);
  f("UpdaterWindowWidth", c.updater_window_width);
  f("UpdaterWindowHeight", c.updater_window_height);
  f("WebTitle", c.web_title);
  f("AutoHideOnStart", c.auto_hide_on_start);
  f("ScanInterval", c.scan_interval);
  f("Language", c.language);
  f("WebClearText", c.web_clear_text);
  f("ShowWebClearIcon", c.show_web_clear_icon);
  f("DebounceMs", c.debounce_ms);
  f("ShortcutPadEnabled", c.shortcut_pad_enabled);
  f("ShortcutPadRows", c.shortcut_pad_rows);
  f("ShortcutPadCols", c.shortcut_pad_cols);
  f("ShortcutPadSlots", c.shortcut_pad_slots);
  f("CustomColors", c.custom_colors);
  for_each_color(c, kMainWindowColors, f);
  f("ShowStatusBar", c.show_status_bar);
  f("HomeBackgroundMode", c.home_background_mode);
  f("HomeBackgroundImagePath", c.home_background_image_path);
  f("HomeBackgroundOverlayOpacity", c.home_background_overlay_opacity);
  for_each_color(c, kPhoneTitleColors, f);
  f("WebInputHeight", c.web_input_height);
  for_each_color(c, kPhoneInputColors, f);
  f("GlobalSuppressedChars", c.global_suppressed_chars);
  f("UseClientSideRules", c.use_client_side_rules);
  f("Rules", c.rules);
  f("AvailableUpdate", c.available_update);
}

template <class Slot, class F>
void for_each_slot_field(Slot& s, F&& f) {
  f("Name", s.name);
  f("Shortcut", s.shortcut);
  f("SlotType", s.slot_type);
  f("SystemAction", s.system_action);
  f("BackgroundColor", s.background_color);
  f("TextColor", s.text_color);
}

template <class Rule, class F>
void for_each_rule_field(Rule& r, F&& f) {
  f("Trigger", r.trigger);
  f("Type", r.type);
  f("Replacement", r.replacement);
  f("IsEnabled", r.is_enabled);
  f("SuppressPunctuation", r.suppress_punctuation);
  f("Description", r.description);
}

// Lenient readings. Port: any integer (clamped), or a decimal text.
std::uint16_t map_port(std::uint64_t n) {
  // Zero stays apart from the other low values because normalize turns it into 9999, while 1 to
  // 1023 are raised to 1024. So 80 gives 1024, 70000 gives 65535 and 0 stays 0.
  if (n == 0) return 0;
  if (n <= 1024) return 1024;
  if (n >= 65535) return 65535;
  return static_cast<std::uint16_t>(n);
}

Result<std::uint16_t> read_port(const Json& value) {
  // The unsigned test comes first because is_number_integer is also true for unsigned numbers, and
  // one above INT64_MAX would not fit the signed read below. A negative number becomes 0, hence
  // 9999 after normalize. A number with a fraction matches none of the branches and fails.
  if (value.is_number_unsigned()) return map_port(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    return n < 0 ? std::uint16_t{0} : map_port(static_cast<std::uint64_t>(n));
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto n = parse_plus_decimal_u64(trim(text))) return map_port(*n);
    return Error("invalid port value " + text);
  }
  return Error("invalid value for Port: found " + std::string(json_type_name(value)) + ", expected a port number");
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign only: the digits may not bring their own.
  if (!text.empty() && text.front() == '+') return std::nullopt;
  const auto parsed = parse_plus_decimal_u64(text);
  if (!parsed) return std::nullopt;
  const std::uint64_t magnitude = *parsed;
  if (negative) {
    // The negative range reaches one further than the positive one: 9223372036854775808 is
    // accepted only after a minus sign. It is returned as INT64_MIN directly, because its positive
    // form does not fit std::int64_t and so cannot be negated there.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Overlay opacity: anything outside 0..100 means the default 67.
Result<std::uint8_t> read_overlay_opacity(const Json& value) {
  constexpr std::uint8_t kDefault = 67;
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    return n <= 100 ? static_cast<std::uint8_t>(n) : kDefault;
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    return n >= 0 && n <= 100 ? static_cast<std::uint8_t>(n) : kDefault;
  }
  if (value.is_string()) {
    // Text that is no number gives the default just like a number out of range: both "abc" and
    // "-5" give 67. This differs from read_port, where unreadable text is an error that ends the
    // reading of the settings.
    auto n = parse_signed_decimal(trim(value.get_ref<const std::string&>()));
    return n && *n >= 0 && *n <= 100 ? static_cast<std::uint8_t>(*n) : kDefault;
  }
  // Numbers with a fraction arrive here along with booleans, null, arrays and objects, so 50.5 is
  // an error although 101 quietly becomes 67.
  return Error("invalid value for HomeBackgroundOverlayOpacity: found " + std::string(json_type_name(value)) +
               ", expected a percentage");
}

Result<ReplacementType> read_replacement_type(const Json& value) {
  if (value.is_number_integer()) {  // signed or unsigned
    // Comparing the number's text handles signed and unsigned values of any size without a
    // narrowing conversion, and gives the error message the number to show.
    const std::string number = value.dump();
    if (number == "0") return ReplacementType::Text;
    if (number == "1") return ReplacementType::Shortcut;
    return Error("unknown ReplacementType value " + number);
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const auto lowered = to_lower_full(trim(text));
    if (lowered == "0" || lowered == "text") return ReplacementType::Text;
    if (lowered == "1" || lowered == "shortcut") return ReplacementType::Shortcut;
    return Error("unknown ReplacementType value " + text);
  }
  return Error("invalid value for Type: found " + std::string(json_type_name(value)) + ", expected a ReplacementType");
}

Result<std::vector<std::string>> read_string_list(const Json& value, std::string_view field) {
  if (!value.is_array()) {
    return Error("invalid value for " + std::string(field) + ": found " + std::string(json_type_name(value)) +
                 ", expected an array");
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The zero-based position becomes part of the field name, so a bad third entry is reported
    // with [2]. One bad entry fails the whole list; no partial list is returned.
    auto s = read_string(value[i], std::string(field) + "[" + std::to_string(i) + "]");
    if (!s) return std::move(s).take_error();
    out.push_back(std::move(s).value());
  }
  return out;
}

template <class T, class ReadOne>
Result<std::vector<T>> read_record_list(const Json& value, std::string_view field, ReadOne read_one) {
  if (!value.is_array()) {
    return Error("invalid value for " + std::string(field) + ": found " + std::string(json_type_name(value)) +
                 ", expected an array");
  }
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto record = read_one(value[i]);
    // The record reader does not know its place in the list, so the position is added to its error
    // here. A fault in the third rule carries the context "Rules[2]".
    if (!record) return std::move(record).take_error().context(std::string(field) + "[" + std::to_string(i) + "]");
    out.push_back(std::move(record).value());
  }
  return out;
}

// Reads one field of a strictly typed record member by its C++ type.
template <class T>
Result<void> read_typed(const Json& value, std::string_view key, T& field) {
  // Stores a reader's result in the field, or passes its error on and leaves the field as it was.
  // The field may be an optional, as for the window positions, since a plain value converts to it.
  auto assign = [&](auto result) -> Result<void> {
    if (!result) return std::move(result).take_error();
    field = std::move(result).value();
    return success();
  };
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return assign(read_u8(value, key));
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return assign(read_u16(value, key));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return assign(read_u64(value, key));
  } else if constexpr (std::is_same_v<T, float>) {
    return assign(read_f32(value, key));
  } else if constexpr (std::is_same_v<T, bool>) {
    return assign(read_bool(value, key));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return assign(read_string(value, key));
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    // An explicit null empties the optional, while an absent key never gets here and keeps the
    // default. Writing skips an empty optional, so null does not come back in the file.
    if (value.is_null()) {
      field.reset();
      return success();
    }
    return assign(read_i32(value, key));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return assign(read_string_list(value, key));
  } else if constexpr (std::is_same_v<T, std::vector<ShortcutPadSlot>>) {
    return assign(read_record_list<ShortcutPadSlot>(value, key, shortcut_pad_slot_from_json));
  } else if constexpr (std::is_same_v<T, std::vector<ReplacementRule>>) {
    return assign(read_record_list<ReplacementRule>(value, key, replacement_rule_from_json));
  } else if constexpr (std::is_same_v<T, std::optional<AvailableUpdateInfo>>) {
    if (value.is_null()) {
      field.reset();
      return success();
    }
    auto info = available_update_from_json(value);
    if (!info) return std::move(info).take_error().context("AvailableUpdate");
    field = std::move(info).value();
    return success();
  } else if constexpr (std::is_same_v<T, ReplacementType>) {
    return assign(read_replacement_type(value));
  } else {
    // The condition depends on T, so it stops the build only when a field of a type without a
    // branch above is visited. A new field type needs its own branch here, and one in write_typed
    // if plain assignment to Json does not suit it.
    static_assert(sizeof(T) == 0, "no reader for this field type");
  }
}

// Reads the recognised keys of an object record and keeps the others.
template <class Record, class ForEach, class ReadField>
Result<Record> read_record(const Json& value, Record record, std::string_view what, ForEach for_each,
                           ReadField read_field) {
  if (!value.is_object()) {
    return Error("invalid " + std::string(what) + ": found " + std::string(json_type_name(value)) +
                 ", expected an object");
  }
  // The visitor has no way to stop early, so the first error is kept here and the calls for the
  // remaining fields return at once.
  std::optional<Error> error;
  for_each(record, [&](std::string_view key, auto& field) {
    if (error) return;
    auto it = value.find(std::string(key));
    // An absent key leaves the value that `record` was passed in with. For the settings that is
    // the full default record, for a slot or a rule its member initialisers.
    if (it == value.end()) return;
    if (auto r = read_field(*it, key, field); !r) error = std::move(r).take_error();
  });
  if (error) return std::move(*error);
  // A second walk collects the recognised names, and every other member of the object goes to
  // `extra`. Keys are matched exactly: "port" is not "Port", so it is kept as an unknown key while
  // the port keeps its default. The views stay valid because the names are string literals or come
  // from the constant color tables.
  std::vector<std::string_view> known;
  for_each(record, [&](std::string_view key, auto&) { known.push_back(key); });
  for (const auto& [key, member] : value.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) record.extra[key] = member;
  }
  return record;
}

template <class T>
void write_typed(Json& out, std::string_view key, const T& field) {
  const std::string k(key);
  if constexpr (std::is_same_v<T, float>) {
    out[k] = json_f32(field);
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    // An empty optional writes no key at all, not even null, so a later reading finds the key
    // absent.
    if (field) out[k] = *field;
  } else if constexpr (std::is_same_v<T, std::vector<ShortcutPadSlot>> ||
                       std::is_same_v<T, std::vector<ReplacementRule>>) {
    Json list = Json::array();
    for (const auto& item : field) list.push_back(to_json(item));
    out[k] = std::move(list);
  } else if constexpr (std::is_same_v<T, std::optional<AvailableUpdateInfo>>) {
    if (field) out[k] = to_json(*field);
  } else if constexpr (std::is_same_v<T, ReplacementType>) {
    // Written as the enumerator's number and not its name, which makes the enumerators' numeric
    // values part of the file format. The reader takes numbers as well as names.
    out[k] = static_cast<int>(field);
  } else {
    out[k] = field;
  }
}

void append_extra(Json& out, const Json& extra) {
  if (!extra.is_object()) return;
  for (const auto& [key, value] : extra.items()) {
    // A field already written wins over an extra of the same name. read_record never puts a
    // recognised key in `extra`, so this matters only for a record whose `extra` was filled some
    // other way.
    if (!out.contains(key)) out[key] = value;
  }
}

std::string trimmed_copy(std::string_view text) { return std::string(trim(text)); }

bool is_hex_digit(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

void normalize_window_size(float& value, double minimum, double maximum, double fallback) {
  // This test has to come before the clamp: NaN compares false with both limits and would pass
  // through unchanged. An infinite size also takes the fallback and not the nearest limit.
  if (!std::isfinite(value)) {
    value = static_cast<float>(fallback);
  } else {
    value = std::clamp(value, static_cast<float>(minimum), static_cast<float>(maximum));
  }
}

void normalize_window_size(float& width, float& height, const WindowSizeRule& rule) {
  normalize_window_size(width, rule.min_width, rule.max_width, rule.default_width);
  normalize_window_size(height, rule.min_height, rule.max_height, rule.default_height);
}

std::string normalize_input_height(std::string_view stored) {
  auto text = to_lower_full(trim(stored));
  // The unit is optional and its case does not matter. " 80 PX " is trimmed and lowered to "80
  // px", loses the suffix to become "80 ", is trimmed once more and ends as "80px".
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "px") == 0) text.erase(text.size() - 2);
  const auto value = parse_plus_decimal_u64(trim(text));
  // A number beyond 32 bits counts as unreadable and is not clamped: 5000000000 gives "100px",
  // while 600 gives "500px" and 10 gives "30px".
  if (!value || *value > UINT32_MAX) return "100px";
  return std::to_string(std::clamp<std::uint64_t>(*value, 30, 500)) + "px";
}

// The canonical path of a usable background picture, or nothing.
std::optional<std::string> canonical_image_path(std::string_view stored) {
  // The path has to be non-empty once unquoted, name an existing regular file and have a
  // recognised media type. The error_code overloads turn a file system failure into "no picture"
  // where the others would throw. The canonical form is absolute with links resolved, so once it
  // is stored the setting no longer depends on the current directory.
  const std::string_view text = unquoted_image_path(stored);
  if (text.empty()) return std::nullopt;
  const std::filesystem::path path{std::string(text)};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  if (!background_image_media_type(path)) return std::nullopt;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

}  // namespace

// ---- named values ----

std::string_view slot_type_name(SlotType type) { return type == SlotType::System ? "System" : "Shortcut"; }

std::string_view system_action_name(SystemAction action) {
  return action == SystemAction::Restart ? "Restart" : "Shutdown";
}

std::string_view home_background_mode_name(HomeBackgroundMode mode) {
  switch (mode) {
    case HomeBackgroundMode::DefaultImage: return "DefaultImage";
    case HomeBackgroundMode::SolidColor: return "SolidColor";
    case HomeBackgroundMode::CustomImage: return "CustomImage";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "DefaultImage";
}

std::optional<SystemAction> parse_system_action(std::string_view text) {
  const auto lowered = to_lower_full(trim(text));
  for (auto action : {SystemAction::Restart, SystemAction::Shutdown}) {
    if (lowered == ascii_lower(system_action_name(action))) return action;
  }
  return std::nullopt;
}

// The match is exact, unlike that of parse_system_action, which ignores case and outer spaces: "
// RESTART " names an action, but "customimage" names no mode. For such a text normalize chooses
// the mode from the picture path.
std::optional<HomeBackgroundMode> parse_home_background_mode(std::string_view text) {
  for (auto mode :
       {HomeBackgroundMode::DefaultImage, HomeBackgroundMode::SolidColor, HomeBackgroundMode::CustomImage}) {
    if (text == home_background_mode_name(mode)) return mode;
  }
  return std::nullopt;
}

// ---- defaults ----

std::vector<ShortcutPadSlot> default_shortcut_pad(UiLanguage language) {
  // Matched by position with the translated names: entry 0 of the name table labels "Enter", entry
  // 17 labels "Ctrl+F". Reordering one list means reordering the other in every language.
  static constexpr std::array<std::string_view, 18> kShortcuts{
      "Enter",  "Ctrl+S",   "Ctrl+C", "Ctrl+V", "Ctrl+X", "Ctrl+A", "Tab",       "Esc",    "Home",
      "PageUp", "PageDown", "End",    "Ctrl+Z", "Ctrl+Y", "Delete", "Backspace", "Alt+F4", "Ctrl+F"};
  const auto& names = default_shortcut_pad_names(language);
  const auto& english = default_shortcut_pad_names(UiLanguage::EnUs);
  auto name_of = [&](std::size_t i) -> std::string {
    // A name table that is too short for the pad is filled up from the English one, and a position
    // missing there too gets an empty name.
    if (i < names.size()) return names[i];
    return i < english.size() ? english[i] : std::string();
  };
  std::vector<ShortcutPadSlot> slots;
  slots.reserve(20);
  for (std::size_t i = 0; i < kShortcuts.size(); ++i) {
    ShortcutPadSlot slot;
    slot.name = name_of(i);
    slot.shortcut = std::string(kShortcuts[i]);
    slots.push_back(std::move(slot));
  }
  // The two system actions take name positions 18 and 19, right after the 18 shortcuts. That makes
  // 20 slots, which exactly fills the 5 by 4 grid normalize falls back to.
  for (auto [index, action] : {std::pair{std::size_t{18}, SystemAction::Restart}, {19, SystemAction::Shutdown}}) {
    ShortcutPadSlot slot;
    slot.name = name_of(index);
    slot.slot_type = slot_type_name(SlotType::System);
    slot.system_action = system_action_name(action);
    slots.push_back(std::move(slot));
  }
  return slots;
}

// These rules are the same for every interface language, unlike the pad names. Their type is
// Shortcut, so the replacement names keys to press and is not text to insert.
std::vector<ReplacementRule> default_rules() {
  ReplacementRule enter;
  enter.trigger = "回车键";
  enter.type = ReplacementType::Shortcut;
  enter.replacement = "Return";
  enter.suppress_punctuation = true;
  enter.description = "触发键盘的回车";
  ReplacementRule save;
  save.trigger = "立刻保存";
  save.type = ReplacementType::Shortcut;
  save.replacement = "Ctrl+S";
  save.suppress_punctuation = true;
  save.description = "常用软件的保存快捷键";
  return {enter, save};
}

// Uses the system's language because no Language setting is known at this point; from_json starts
// from this record. A file without ShortcutPadSlots therefore gets names in the system's language,
// whereas an empty array in the file is filled by normalize in the language of the stored setting.
AppConfig AppConfig::defaults() { return defaults(detect_system_language()); }

AppConfig AppConfig::defaults(UiLanguage pad_language) {
  AppConfig config;
  config.shortcut_pad_slots = default_shortcut_pad(pad_language);
  config.rules = default_rules();
  return config;
}

// ---- JSON form ----

Result<ShortcutPadSlot> shortcut_pad_slot_from_json(const Json& value) {
  // The visitor is wrapped in a lambda because a function template cannot itself be passed as an
  // argument. The wrapper lets read_record call it twice with different callbacks, once to read
  // and once to collect the names.
  return read_record(
      value, ShortcutPadSlot{}, "shortcut pad slot", [](auto& s, auto&& f) { for_each_slot_field(s, f); },
      [](const Json& v, std::string_view key, auto& field) { return read_typed(v, key, field); });
}

Json to_json(const ShortcutPadSlot& slot) {
  Json out = Json::object();
  for_each_slot_field(slot, [&](std::string_view key, const auto& field) { write_typed(out, key, field); });
  append_extra(out, slot.extra);
  return out;
}

Result<ReplacementRule> replacement_rule_from_json(const Json& value) {
  return read_record(
      value, ReplacementRule{}, "replacement rule", [](auto& r, auto&& f) { for_each_rule_field(r, f); },
      [](const Json& v, std::string_view key, auto& field) { return read_typed(v, key, field); });
}

Json to_json(const ReplacementRule& rule) {
  Json out = Json::object();
  for_each_rule_field(rule, [&](std::string_view key, const auto& field) { write_typed(out, key, field); });
  append_extra(out, rule.extra);
  return out;
}

Result<AvailableUpdateInfo> available_update_from_json(const Json& value) {
  if (!value.is_object()) {
    return Error("invalid update offer: found " + std::string(json_type_name(value)) + ", expected an object");
  }
  AvailableUpdateInfo info;
  // Version is the only required member. The others may be absent or null, but a wrong type in one
  // of them fails the offer, and with it the settings that contain it. Unknown members are
  // dropped, since an offer has no `extra`.
  auto version = value.find("Version");
  if (version == value.end()) return Error("missing field Version");
  auto v = read_string(*version, "Version");
  if (!v) return std::move(v).take_error();
  info.version = std::move(v).value();

  auto optional_string = [&](const char* key, std::optional<std::string>& out) -> Result<void> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return success();
    auto s = read_string(*it, key);
    if (!s) return std::move(s).take_error();
    out = std::move(s).value();
    return success();
  };
  if (auto it = value.find("Changes"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Error("invalid value for Changes: found " + std::string(json_type_name(*it)) + ", expected an object");
    }
    // An empty object gives a map that is present but empty, which is written back as {}; an
    // absent or null Changes leaves the optional empty and writes nothing. A text of the wrong
    // type is reported with its code, as in "Changes.en-US".
    std::map<std::string, std::string> changes;
    for (const auto& [code, text] : it->items()) {
      auto s = read_string(text, "Changes." + code);
      if (!s) return std::move(s).take_error();
      changes[code] = std::move(s).value();
    }
    info.changes = std::move(changes);
  }
  if (auto r = optional_string("DownloadUrl", info.download_url); !r) return std::move(r).take_error();
  if (auto r = optional_string("Sha256", info.sha256); !r) return std::move(r).take_error();
  if (auto it = value.find("SizeBytes"); it != value.end() && !it->is_null()) {
    auto n = read_u64(*it, "SizeBytes");
    if (!n) return std::move(n).take_error();
    info.size_bytes = n.value();
  }
  return info;
}

Json to_json(const AvailableUpdateInfo& info) {
  Json out = Json::object();
  out["Version"] = info.version;
  if (info.changes) {
    Json changes = Json::object();
    for (const auto& [code, text] : *info.changes) changes[code] = text;  // std::map: ascending byte order
    out["Changes"] = std::move(changes);
  }
  if (info.download_url) out["DownloadUrl"] = *info.download_url;
  if (info.sha256) out["Sha256"] = *info.sha256;
  if (info.size_bytes) out["SizeBytes"] = *info.size_bytes;
  return out;
}

Result<AppConfig> AppConfig::from_json(const Json& value) {
  return read_record(
      value, AppConfig::defaults(), "settings", [](auto& c, auto&& f) { for_each_field(c, f); },
      [](const Json& v, std::string_view key, auto& field) -> Result<void> {
        using T = std::remove_reference_t<decltype(field)>;
        // The choice has to be made at compile time, because the lambda is instantiated for every
        // field type and the port's assignment must compile only for the matching one.
        if constexpr (std::is_same_v<T, std::uint16_t>) {
          // Port is the only u16 field and reads leniently.
          auto port = read_port(v);
          if (!port) return std::move(port).take_error();
          field = port.value();
          return success();
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          // Here the type does not settle the matter, so the key is compared at run time. Any
          // other u8 field keeps the strict reading, where a bad value is an error and not
          // replaced by a default.
          if (key == "HomeBackgroundOverlayOpacity") {
            auto opacity = read_overlay_opacity(v);
            if (!opacity) return std::move(opacity).take_error();
            field = opacity.value();
            return success();
          }
          return read_typed(v, key, field);
        } else {
          return read_typed(v, key, field);
        }
      });
}

Json AppConfig::to_json() const {
  Json out = Json::object();
  for_each_field(*this, [&](std::string_view key, const auto& field) { write_typed(out, key, field); });
  append_extra(out, extra);
  return out;
}

// ---- normalisation ----

void AppConfig::normalize() {
  // 1. Port
  if (port == 0) {
    // Zero is what read_port returns for 0 and for negative numbers. The upper end needs no test,
    // because 65535 is the largest value the type holds.
    port = 9999;
  } else if (port < 1024) {
    port = 1024;
  }
  // 2-3. Page texts
  if (trim(web_title).empty() || web_title == "Rado vo DA") web_title = "Quillbox";
  // Only blank text is replaced; any other text stays as it is, with its outer spaces.
  if (trim(web_clear_text).empty()) web_clear_text = "清除输入框";
  // 4. Timings
  debounce_ms = std::min<std::uint64_t>(debounce_ms, 1000);
  // Each timing is limited on one side only: a debounce of 0 stays 0 and 5000 becomes 1000, while
  // a scan interval of 0 becomes 100 and has no upper limit.
  scan_interval = std::max<std::uint64_t>(scan_interval, 100);
  // 5. Language
  language = normalize_language_setting(language);
  // 6. Grid size
  if (shortcut_pad_rows == 0) shortcut_pad_rows = 5;
  if (shortcut_pad_rows > 9) shortcut_pad_rows = 9;
  if (shortcut_pad_cols == 0) shortcut_pad_cols = 4;
  if (shortcut_pad_cols > 9) shortcut_pad_cols = 9;
  // 7. Pad slots
  if (shortcut_pad_slots.empty()) shortcut_pad_slots = default_shortcut_pad(resolve_language(language));
  // Rows and columns are both within 1 to 9 by now, so there are 1 to 81 cells. The product is
  // needed only after the empty list has been filled: growing an empty list first would give blank
  // slots, and the default pad would never be used.
  const std::size_t cells = static_cast<std::size_t>(shortcut_pad_rows) * shortcut_pad_cols;
  // The list only grows. Going from 5 by 4 to 3 by 3 keeps all 20 slots, so the hidden ones return
  // when the grid is enlarged again.
  if (shortcut_pad_slots.size() < cells) shortcut_pad_slots.resize(cells);
  for (auto& slot : shortcut_pad_slots) {
    slot.name = trimmed_copy(slot.name);
    slot.shortcut = trimmed_copy(slot.shortcut);
    // Anything but "system", in any case and with outer spaces ignored, counts as Shortcut,
    // including empty or unknown text. Each slot then keeps only the field its type uses: a system
    // slot loses its shortcut, a shortcut slot its action. A system slot with an unknown action
    // stays a system slot with an empty action.
    const bool system = to_lower_full(trim(slot.slot_type)) == ascii_lower(slot_type_name(SlotType::System));
    slot.slot_type = slot_type_name(system ? SlotType::System : SlotType::Shortcut);
    if (system) {
      const auto action = slot.action();
      slot.system_action = action ? system_action_name(*action) : "";
      slot.shortcut.clear();
    } else {
      slot.system_action.clear();
    }
    for (auto* color : {&slot.background_color, &slot.text_color}) {
      // An unusable slot color becomes empty and does not fall back to a built-in one as the theme
      // colors do. A valid color is stored trimmed.
      const auto trimmed = trim(*color);
      *color = !trimmed.empty() && is_valid_color(trimmed) ? std::string(trimmed) : std::string();
    }
  }
  // 8. Overlay
  if (home_background_overlay_opacity > 100) home_background_overlay_opacity = 67;
  // 9. Window sizes
  normalize_window_size(main_window_width, main_window_height, kMainWindowSize);
  normalize_window_size(settings_window_width, settings_window_height, kSettingsWindowSize);
  normalize_window_size(updater_window_width, updater_window_height, kUpdaterWindowSize);
  // 10. Phone text box height
  web_input_height = normalize_input_height(web_input_height);
  // 11. Home background
  auto mode = parse_home_background_mode(home_background_mode)
                  .value_or(trim(home_background_image_path).empty() ? HomeBackgroundMode::DefaultImage
                                                                     : HomeBackgroundMode::CustomImage);
  // An unrecognised mode has just been settled by the path: a path that is not blank means
  // CustomImage, a blank one DefaultImage. Only CustomImage keeps a path, so choosing a solid
  // color also forgets the picture.
  if (mode != HomeBackgroundMode::CustomImage) {
    home_background_image_path.clear();
  } else if (auto canonical = canonical_image_path(home_background_image_path)) {
    home_background_image_path = std::move(*canonical);
  } else {
    // With no usable picture the mode falls back together with the path. After this step the mode
    // is CustomImage exactly when the path is set.
    mode = HomeBackgroundMode::DefaultImage;
    home_background_image_path.clear();
  }
  home_background_mode = home_background_mode_name(mode);
  // 12. Theme colors
  static const AppConfig built_in{};
  for (const auto fields : kThemeColors) {
    for (const auto& [key, member] : fields) {
      // The fallback comes from the member initialisers and not from defaults(), which would also
      // build the pad and rules. A valid color stays exactly as stored, because is_valid_color
      // trims only its own view of it.
      if (!is_valid_color(this->*member)) this->*member = built_in.*member;
    }
  }
}

// ---- colors and positions ----

bool is_valid_color(std::string_view text) {
  const auto t = trim(text);
  if (t.empty() || t.size() > 64) return false;
  if (t.front() == '#') {
    const auto rest = t.substr(1);
    // The short and long hex forms, each with or without alpha: "#fff" and "#11223344" pass,
    // "#12345" with its five digits does not.
    if (rest.size() != 3 && rest.size() != 4 && rest.size() != 6 && rest.size() != 8) return false;
    return std::all_of(rest.begin(), rest.end(), is_hex_digit);
  }
  const auto lower = ascii_lower(t);
  if (!(lower.rfind("rgb(", 0) == 0 || lower.rfind("rgba(", 0) == 0) || lower.back() != ')') return false;
  // Checks only which characters occur, not how many numbers there are or their range. "rgba(0, 0,
  // 0, 50%)" passes and so does "rgb(999)", while a semicolon, a quote or a minus sign is refused.
  return std::all_of(t.begin(), t.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || ch == ' ' || ch == '%' || ch == '(' || ch == ')' || ch == ',' || ch == '.' ||
           ch == 'a' || ch == 'b' || ch == 'g' || ch == 'r';
  });
}

bool is_color_field(std::string_view key) {
  for (const auto fields : kThemeColors) {
    for (const auto& field : fields) {
      if (field.key == key) return true;
    }
  }
  // The other accepted form names a color of one pad slot. For "ShortcutPadSlots.3.TextColor" the
  // rest is "3.TextColor", one digit is counted, a dot follows and the name is "TextColor". The
  // index is not compared with the number of slots, so a caller has to check that itself.
  constexpr std::string_view kPrefix = "ShortcutPadSlots.";
  if (key.substr(0, kPrefix.size()) != kPrefix) return false;
  auto rest = key.substr(kPrefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // The length test has to stand before the read of rest[digits]: a key ending in its digits, such
  // as "ShortcutPadSlots.3", would otherwise be read past its end.
  if (digits == 0 || digits >= rest.size() || rest[digits] != '.') return false;
  const auto name = rest.substr(digits + 1);
  return name == "BackgroundColor" || name == "TextColor";
}

bool is_position_visible(std::optional<std::int32_t> x, std::optional<std::int32_t> y, float width, float height,
                         const std::vector<ScreenRect>& monitors) {
  // A window without a complete stored position counts as not visible, whatever the monitors are.
  if (!x || !y) return false;
  // Rounded like a saturating float-to-integer conversion, so that huge or
  // infinite sizes cannot overflow.
  auto rounded = [](float value, double minimum) {
    // std::fmax returns the other argument when one is NaN, so a NaN size becomes the minimum. The
    // minimums equal the overlap asked for below; without them a window stored smaller than that
    // could never count as visible.
    const double v = std::fmax(static_cast<double>(value), minimum);
    return static_cast<std::int64_t>(std::round(std::fmin(v, static_cast<double>(INT32_MAX))));
  };
  const std::int64_t w = rounded(width, 80.0);
  const std::int64_t h = rounded(height, 40.0);
  // The sums are made in 64 bits because a left edge and a width that each fit 32 bits may
  // together exceed them.
  const std::int64_t left = *x, top = *y, right = left + w, bottom = top + h;
  for (const auto& m : monitors) {
    const std::int64_t m_right = static_cast<std::int64_t>(m.x) + m.width;
    const std::int64_t m_bottom = static_cast<std::int64_t>(m.y) + m.height;
    // Negative when the two lie apart. On a monitor 1920 wide starting at 0, a window 400 wide at
    // x = 1850 overlaps by 1920 - 1850 = 70 and fails; at x = 1840 the overlap is 80 and suffices.
    const auto overlap_w = std::min(right, m_right) - std::max(left, static_cast<std::int64_t>(m.x));
    const auto overlap_h = std::min(bottom, m_bottom) - std::max(top, static_cast<std::int64_t>(m.y));
    // One monitor has to show the whole 80 by 40 piece; parts on neighbouring monitors are not
    // added up. With an empty monitor list the result is false.
    if (overlap_w >= 80 && overlap_h >= 40) return true;
  }
  return false;
}

}  // namespace quillbox
