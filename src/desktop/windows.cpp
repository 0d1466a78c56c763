/*
 * Creates, fills and tears down the application's windows. Each create function turns the settings
 * into WindowParams, asks the factory in the state for a window and passes the result to
 * adopt_window, which makes the window's slot its owner. The factory must be set before that;
 * without one the create functions return an error.
 */
#include "desktop/windows.hpp"

#include <utility>

#include "build_info/program_version.hpp"
#include "desktop/window_geometry.hpp"
#include "i18n/text_tables.hpp"
#include "platform/platform_texts.hpp"

namespace quillbox {

std::string main_window_title(UiLanguage language) {
  std::string title(language_attributes(language).app_title);
  title += " v";
  title += build_info::program_version();
  return title;
}

std::string window_title(WindowKind kind, UiLanguage language) {
  switch (kind) {
    case WindowKind::Main: return main_window_title(language);
    case WindowKind::Settings: return std::string(lookup_text(language, "settingsTitle"));
    case WindowKind::ColorPicker: return std::string(lookup_text(language, "pickerTitle"));
    case WindowKind::Updater: return std::string(lookup_text(language, "updaterWindowTitle"));
  }
  // Reached only by a value outside the four cases. With no default label, compilers can warn when
  // a new WindowKind has no title.
  return {};
}

std::string window_creation_error_text(const Error& error, std::string_view runtime_version) {
  return error.full_text() + "; " + std::string(platform_texts().web_runtime) +
         " runtime: " + std::string(runtime_version);
}

void adopt_window(AppState& state, const WindowParams& params, std::unique_ptr<WebWindow> window) {
  auto& slot = state.slot(params.kind);
  slot.window = std::move(window);
  // These are the values asked for in params, not read back from the window.
  slot.geometry = WindowGeometry{params.width, params.height, params.position, std::nullopt};
  slot.last_state.clear();
}

void drop_window(AppState& state, WindowKind kind) {
  auto& slot = state.slot(kind);
  slot.window.reset();
  // Only the pending change goes; the last width, height and position stay in the slot.
  slot.geometry.changed.reset();
  slot.last_state.clear();
}

Result<void> create_settings_window(AppState& state, bool visible) {
  if (!state.factory) return Error("failed to create settings window");
  auto params = settings_window_params(state.settings(), state.factory->monitors(), visible);
  auto created = state.factory->create(params);
  if (!created) return Error(window_creation_error_text(created.error(), state.factory->runtime_version()));
  adopt_window(state, params, std::move(created.value()));
  // Set only after creation succeeded, so a failure leaves the flag as it was.
  state.settings_shown = visible;
  return success();
}

Result<void> create_color_picker_window(AppState& state, std::optional<WindowPosition> position) {
  if (!state.factory) return Error("failed to create color picker window");
  const auto params = color_picker_window_params(state.settings(), position);
  auto created = state.factory->create(params);
  if (!created) return Error(window_creation_error_text(created.error(), state.factory->runtime_version()));
  adopt_window(state, params, std::move(created.value()));
  return success();
}

Result<void> create_updater_window(AppState& state) {
  if (!state.factory) return Error("failed to create updater window");
  auto params = updater_window_params(state.settings(), state.factory->monitors());
  auto created = state.factory->create(params);
  if (!created) return Error(window_creation_error_text(created.error(), state.factory->runtime_version()));
  adopt_window(state, params, std::move(created.value()));
  return success();
}

void close_color_picker(AppState& state) {
  drop_window(state, WindowKind::ColorPicker);
  state.pick_request.reset();
}

// The window object stays in its slot, unlike with drop_window. The last state is cleared even
// when there is no window.
void hide_updater_window(AppState& state) {
  if (auto* updater = state.window(WindowKind::Updater)) updater->hide();
  state.slot(WindowKind::Updater).last_state.clear();
}

// Both texts are pasted in as script source without quoting, so argument_json must already be
// valid JSON: "show" with {"a":1} runs window.show({"a":1}); and an empty argument calls the
// function with none.
void call_page_function(AppState& state, WindowKind kind, std::string_view function, std::string_view argument_json) {
  auto* window = state.window(kind);
  if (!window) return;
  std::string script = "window.";
  script += function;
  script += '(';
  script += argument_json;
  script += ");";
  window->evaluate_script(script);
}

}  // namespace quillbox
