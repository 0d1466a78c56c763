/*
 * Runs a color pick from request to result. Opening stores one pending request in the state,
 * reuses or creates the picker window and pushes JSON to its page; confirming sends the chosen
 * color to the settings page and closes the picker. The pushed text is remembered to skip repeats,
 * so it must be cleared whenever the page starts empty. Custom colors take a separate path: they
 * are normalized to a fixed-length list and written to the settings file at once.
 */
#include "desktop/color_picker.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "config/app_config.hpp"
#include "config/config_file.hpp"
#include "core/text.hpp"
#include "desktop/app_log.hpp"
#include "desktop/theme_palette.hpp"
#include "desktop/ui_state.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {

namespace {

constexpr std::string_view kWhite = "#FFFFFF";
constexpr std::string_view kBlack = "#000000";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char upper(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; }

// Points into the payload, so the result is valid only as long as the payload is; null for a
// non-object or a missing name.
const Json* member(const Json& payload, const char* name) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(name);
  return found == payload.end() ? nullptr : &*found;
}

// The member as a trimmed text; none when it is missing or not a text.
std::optional<std::string> trimmed_text(const Json& payload, const char* name) {
  const Json* value = member(payload, name);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(trim(value->get_ref<const std::string&>()));
}

// Adds in 64 bits and clamps only at the top, which is enough for steps that are not negative:
// 2147483600 + 60 gives 2147483647.
std::int32_t saturating_add(std::int32_t value, std::int32_t step) {
  const auto sum = static_cast<std::int64_t>(value) + step;
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

// The settings window's place now, else the last one it had, else the main window's.
std::optional<WindowPosition> picker_base_point(AppState& state) {
  if (auto* settings = state.window(WindowKind::Settings)) return settings->outer_position();
  if (const auto& recorded = state.slot(WindowKind::Settings).geometry.position) return recorded;
  const auto& config = state.settings();
  if (config.settings_window_x && config.settings_window_y)
    return WindowPosition{*config.settings_window_x, *config.settings_window_y};
  if (auto* main = state.window(WindowKind::Main)) return main->outer_position();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_color(std::string_view text) {
  text = trim(text);
  if (text.starts_with('#')) text.remove_prefix(1);
  // A lone "#" is empty by now and is refused.
  if (text.empty() || !std::ranges::all_of(text, is_hex_digit)) return std::nullopt;
  std::string digits;
  switch (text.size()) {
    case 3:
      // Each digit is doubled: "abc" becomes "aabbcc".
      for (char c : text) digits.append(2, c);
      break;
    case 6: digits = text; break;
    // The alpha pair comes first: "80aabbcc" keeps "aabbcc".
    case 8: digits = text.substr(2); break;
    default: return std::nullopt;
  }
  std::string out = "#";
  for (char c : digits) out += upper(c);
  return out;
}

std::vector<std::string> normalize_custom_colors(const std::vector<std::string>& colors) {
  std::vector<std::string> out;
  out.reserve(kCustomColorCount);
  for (std::size_t i = 0; i < colors.size() && i < kCustomColorCount; ++i) {
    // An invalid entry turns white in its place instead of being dropped, so later colors keep
    // their positions.
    out.push_back(normalize_color(colors[i]).value_or(std::string(kWhite)));
  }
  out.resize(kCustomColorCount, std::string(kWhite));
  return out;
}

bool save_custom_colors(AppState& state, const std::vector<std::string>& colors) {
  const auto saved = change_config(
      state.settings_path, state.settings(), [&](AppConfig& fresh) { fresh.custom_colors = colors; },
      &AppConfig::custom_colors);
  return log_failure(state, MessageKey::custom_colors_write_failed_prefix, saved);
}

std::string build_picker_state(const AppState& state) {
  const auto& request = *state.pick_request;
  const auto language = effective_language(state);
  Json picker = Json::object();
  picker["field"] = request.field;
  picker["label"] = request.label;
  picker["currentColor"] = request.current_color;
  picker["defaultColor"] = request.default_color;
  picker["themeColors"] = theme_palette();
  picker["customColors"] = normalize_custom_colors(state.settings().custom_colors);
  picker["language"] = std::string(language_code(language));
  picker["htmlLang"] = std::string(language_attributes(language).html_lang);
  picker["uiText"] = build_ui_text(language);
  return to_compact_json(picker);
}

void push_picker_state(AppState& state) {
  auto& slot = state.slot(WindowKind::ColorPicker);
  if (!state.pick_request || !slot.window) return;
  auto text = build_picker_state(state);
  if (text == slot.last_state) return;
  call_page_function(state, WindowKind::ColorPicker, "__QUILLBOX_SET_PICKER_STATE__", text);
  slot.last_state = std::move(text);
}

std::optional<WindowPosition> color_picker_position(std::optional<WindowPosition> base,
                                                    const std::vector<ScreenRect>& monitors) {
  if (!base) return std::nullopt;
  const auto& size = kColorPickerWindowSize;
  // For a base of (100, 100) this tries (160, 160), then (120, 120), then (100, 100) itself.
  for (const std::int32_t step : {60, 20, 0}) {
    const WindowPosition place{saturating_add(base->x, step), saturating_add(base->y, step)};
    if (is_position_visible(place.x, place.y, static_cast<float>(size.default_width),
                            static_cast<float>(size.default_height), monitors)) {
      return place;
    }
  }
  return std::nullopt;
}

void open_color_picker(AppState& state, const Json& payload) {
  const auto field = trimmed_text(payload, "field");
  if (!field || field->empty()) {
    log_message(state, MessageKey::color_picker_missing_args);
    return;
  }
  PickRequest request;
  request.field = *field;
  const auto label = trimmed_text(payload, "label");
  request.label = label && !label->empty() ? *label : *field;
  request.current_color = trimmed_text(payload, "currentColor").value_or(std::string(kBlack));
  request.default_color = trimmed_text(payload, "defaultColor").value_or(std::string(kBlack));
  // Checked before the request is stored, so an unknown field leaves a pick already in progress
  // untouched.
  if (!is_color_field(request.field)) {
    log_message(state, MessageKey::color_picker_unknown_field_prefix, request.field);
    return;
  }
  // Stored before any window work because the pushes below do nothing without a pending request; a
  // second open replaces the first request.
  state.pick_request = std::move(request);

  if (auto* picker = state.window(WindowKind::ColorPicker)) {
    // An open picker is reused and last_state stays, so opening it again with the same data pushes
    // nothing.
    picker->present();
    push_picker_state(state);
    return;
  }

  std::optional<WindowPosition> position;
  if (state.factory) position = color_picker_position(picker_base_point(state), state.factory->monitors());
  const auto created = create_color_picker_window(state, position);
  if (!created) {
    // Without a window nothing could finish the request, so it is withdrawn.
    state.pick_request.reset();
    log_message(state, MessageKey::open_color_picker_failed_prefix, created.error().message());
    return;
  }
  state.window(WindowKind::ColorPicker)->present();
  // A new page holds nothing yet; old text left here could match the new state and suppress the
  // push.
  state.slot(WindowKind::ColorPicker).last_state.clear();
  push_picker_state(state);
  push_ui_state(state);
}

void picker_ready(AppState& state) {
  // Clearing forces a push even when the text is unchanged, for a page that missed the earlier
  // one.
  state.slot(WindowKind::ColorPicker).last_state.clear();
  push_picker_state(state);
}

void picker_drag(AppState& state) {
  if (auto* picker = state.window(WindowKind::ColorPicker)) picker->begin_move_drag();
}

void picker_ok(AppState& state, const Json& payload) {
  if (!state.pick_request) {
    close_color_picker(state);
    return;
  }
  const Json* field_member = member(payload, "field");
  // A payload without a text field name is taken to mean the pending request.
  const std::string field =
      field_member && field_member->is_string() ? field_member->get<std::string>() : state.pick_request->field;
  // On a mismatch, or an invalid color below, the request and the window stay, so another attempt
  // is possible.
  if (field != state.pick_request->field || !is_color_field(field)) {
    log_message(state, MessageKey::color_picker_field_mismatch);
    return;
  }
  const Json* color_member = member(payload, "color");
  const auto color = color_member && color_member->is_string()
                         ? normalize_color(color_member->get_ref<const std::string&>())
                         : std::nullopt;
  if (!color) {
    log_message(state, MessageKey::color_picker_invalid_color);
    return;
  }
  Json result = Json::object();
  result["field"] = field;
  result["color"] = *color;
  // The color goes to the settings page only; the configuration is not changed here.
  call_page_function(state, WindowKind::Settings, "__QUILLBOX_PICK_COLOR_RESULT__", to_compact_json(result));
  close_color_picker(state);
}

void picker_add_custom(AppState& state, const Json& payload) {
  const Json* color_member = member(payload, "color");
  const auto color = color_member && color_member->is_string()
                         ? normalize_color(color_member->get_ref<const std::string&>())
                         : std::nullopt;
  if (!color) {
    log_message(state, MessageKey::custom_colors_invalid_color);
    return;
  }
  // Starts from the file, not from the settings in memory, so colors saved there in the meantime
  // are kept.
  auto colors = normalize_custom_colors(load_config(state.settings_path).custom_colors);
  // The list has exactly 30 entries, so dropping the last makes room for the new first one; an
  // equal color already in the list is not removed.
  colors.pop_back();
  colors.insert(colors.begin(), *color);
  // The pending request takes the new color only after a successful write.
  if (save_custom_colors(state, normalize_custom_colors(colors)) && state.pick_request) {
    state.pick_request->current_color = *color;
  }
}

void save_custom_colors_command(AppState& state, const Json& payload) {
  const Json* colors_member = member(payload, "colors");
  if (!colors_member || !colors_member->is_array()) {
    log_message(state, MessageKey::custom_colors_missing_args);
    return;
  }
  std::vector<std::string> colors;
  // Entries that are not texts are skipped and later ones move up: "abc", 5, "zz" ends as #AABBCC,
  // white for the invalid text, then 28 whites as padding.
  for (const auto& entry : *colors_member) {
    if (colors.size() == kCustomColorCount) break;
    if (entry.is_string()) colors.push_back(entry.get<std::string>());
  }
  save_custom_colors(state, normalize_custom_colors(colors));
}

}  // namespace quillbox
