/*
 * Applies worker reports and tray commands to the shared application state, one message per call.
 * Each message is a variant, and the type it holds selects the branch, which either sets fields
 * for a later UI push or calls the log, window, settings or update code. The update reports share
 * the flags for a pending action, a running install and a confirmed latest version.
 */
#include "desktop/app_events.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "desktop/app_log.hpp"
#include "desktop/log_mirror.hpp"
#include "desktop/main_window.hpp"
#include "desktop/service_control.hpp"
#include "desktop/settings_commands.hpp"
#include "desktop/ui_state.hpp"
#include "desktop/update_commands.hpp"
#include "desktop/windows.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {

void handle_app_event(AppState& state, AppEvent event) {
  using namespace app_event;
  // The chain has no final else, so an event type without a branch here compiles and is silently
  // ignored. The event belongs to this function, which lets a branch move data out of it.
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ConnectionCountChanged>) {
          state.service.connection_count = e.count;
        } else if constexpr (std::is_same_v<T, InputReceived>) {
          state.log.mirror_input(e.text, e.backspace);
          // run_tick clears this mark once more than 700 ms pass without new input.
          state.input_activity = state.now();
        } else if constexpr (std::is_same_v<T, ProtectionLockChanged>) {
          state.protection_locked = e.locked;
        } else if constexpr (std::is_same_v<T, UpdateCheckFinished>) {
          // The result of an automatic check changes nothing here; only a manual one ends the
          // checking flag and shows its message.
          if (!e.manual) return;
          state.manual_update_checking = false;
          // Only set here, not cleared: a check without this result leaves an earlier confirmation
          // standing.
          if (e.latest) state.latest_confirmed = true;
          if (!e.message.empty()) {
            Json argument = Json::object();
            argument["message"] = e.message;
            call_page_function(state, WindowKind::Settings, "__QUILLBOX_UPDATE_RESULT__", to_compact_json(argument));
            push_updater_result(state, e.message);
          }
        } else if constexpr (std::is_same_v<T, UpdateAvailable>) {
          // While an action is pending, a new offer is dropped so that it does not replace the one
          // being acted on.
          if (state.update_action_pending) return;
          state.latest_confirmed = false;
          store_offer(state, std::move(e.offer));
        } else if constexpr (std::is_same_v<T, NoUpdateAvailable>) {
          if (state.update_action_pending) return;
          state.latest_confirmed = false;
          store_offer(state, std::nullopt);
        } else if constexpr (std::is_same_v<T, DownloadProgress>) {
          state.download_progress = std::make_pair(e.downloaded, e.total);
        } else if constexpr (std::is_same_v<T, UpdateDownloaded>) {
          finish_update_download(state, e.version);
        } else if constexpr (std::is_same_v<T, UpdateAlreadyLatest>) {
          // The action is over, so the flag must fall here; while it stays true, later offer
          // reports are ignored.
          state.update_action_pending = false;
          state.update_installing = false;
          state.download_progress.reset();
          state.latest_confirmed = true;
          store_offer(state, std::nullopt);
          show_update_result(state, lookup_text(effective_language(state), "updateLatest"));
        } else if constexpr (std::is_same_v<T, UpdateInstallFailed>) {
          // Unlike the already-latest case, this leaves the stored offer and the download progress
          // as they are.
          state.update_action_pending = false;
          state.update_installing = false;
          show_update_result(state,
                             std::string(lookup_text(effective_language(state), "mainUpdateFailedPrefix")) + e.message);
        } else if constexpr (std::is_same_v<T, UpdateSuppressionFinished>) {
          state.update_action_pending = false;
          state.update_installing = false;
          // No failure text means success, and the offer is withdrawn; otherwise it stays and the
          // reason is shown.
          if (!e.failure) {
            store_offer(state, std::nullopt);
          } else {
            show_update_result(
                state,
                std::string(lookup_text(effective_language(state), "mainUpdateIgnoreFailedPrefix")) + *e.failure);
          }
        } else if constexpr (std::is_same_v<T, LogLine>) {
          state.log.append_line(e.text);
        } else if constexpr (std::is_same_v<T, LogLinesDropped>) {
          log_message(state, MessageKey::phone_log_dropped_prefix, std::to_string(e.count));
        } else if constexpr (std::is_same_v<T, WebServerStopped>) {
          on_web_server_stopped(state, e.run_id);
        } else if constexpr (std::is_same_v<T, ErrorLine>) {
          log_message(state, MessageKey::error_prefix, e.text);
        }
      },
      event);
}

void handle_tray_command(AppState& state, TrayCommand command) {
  using namespace tray_command;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ShowMainWindow>) {
          show_main_window(state);
        } else if constexpr (std::is_same_v<T, SetLanguage>) {
          switch_language(state, c.language);
          push_ui_state(state);
        } else if constexpr (std::is_same_v<T, OpenProgramDirectoryAndExit>) {
          // A missing hook counts as a failure, so it takes the same logged path below.
          Result<void> opened = state.services.open_program_directory ? state.services.open_program_directory()
                                                                      : Result<void>(Error("no shell"));
          // log_failure returns true on success: the exit follows only an opened directory,
          // otherwise the main window comes up.
          if (log_failure(state, MessageKey::open_program_directory_failed_prefix, opened)) {
            request_exit(state);
          } else {
            show_main_window(state);
          }
        } else if constexpr (std::is_same_v<T, Exit>) {
          request_exit(state);
        }
      },
      command);
}

}  // namespace quillbox
