#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quillbox {

// A page's message to the host.
struct IpcEnvelope {
  std::string cmd;
  Json payload;  // null when absent
};

// `{"cmd": ..., "payload": ...}` or `[cmd, payload]`; the payload may be
// left out and other members are ignored.
Result<IpcEnvelope> parse_ipc_envelope(std::string_view text);

// Every command a page may send: its value and its name on the wire.
#define QUILLBOX_PAGE_COMMANDS(X)                   \
  X(Ready, "ready")                                 \
  X(SettingsReady, "settings_ready")                \
  X(PickerReady, "picker_ready")                    \
  X(ToggleService, "toggle_service")                \
  X(OpenSettings, "open_settings")                  \
  X(OpenColorPicker, "open_color_picker")           \
  X(SaveSettings, "save_settings")                  \
  X(CancelSettings, "cancel_settings")              \
  X(BrowseBackground, "browse_background")          \
  X(RestoreDefaultColors, "restore_default_colors") \
  X(SaveCustomColors, "save_custom_colors")         \
  X(PickerDrag, "picker_drag")                      \
  X(PickerOk, "picker_ok")                          \
  X(PickerCancel, "picker_cancel")                  \
  X(PickerAddCustom, "picker_add_custom")           \
  X(PreviewRulesUpdate, "preview_rules_update")     \
  X(OpenUpdater, "open_updater")                    \
  X(UpdaterReady, "updater_ready")                  \
  X(CloseUpdater, "close_updater")                  \
  X(StartUpdateDownload, "start_update_download")   \
  X(SuppressUpdate, "suppress_update")              \
  X(ClearLog, "clear_log")                          \
  X(SetLanguage, "set_language")                    \
  X(Exit, "exit")                                   \
  X(OpenBrandUrl, "open_brand_url")                 \
  X(OpenFixLanGuide, "open_fix_lan_guide")          \
  X(CopyFailed, "copy_failed")                      \
  X(NewAccessKey, "new_access_key")

enum class PageCommand : std::uint8_t {
#define QUILLBOX_PAGE_COMMAND_VALUE(value, name) value,
  QUILLBOX_PAGE_COMMANDS(QUILLBOX_PAGE_COMMAND_VALUE)
#undef QUILLBOX_PAGE_COMMAND_VALUE
};

inline constexpr std::size_t kPageCommandCount = 0
#define QUILLBOX_PAGE_COMMAND_COUNT(value, name) +1
    QUILLBOX_PAGE_COMMANDS(QUILLBOX_PAGE_COMMAND_COUNT)
#undef QUILLBOX_PAGE_COMMAND_COUNT
    ;

std::string_view page_command_name(PageCommand command);

// The command of an exact (case-sensitive) name; none for any other text.
std::optional<PageCommand> page_command_from_name(std::string_view name);

}  // namespace quillbox
