#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "config/app_config.hpp"
#include "core/channel.hpp"

namespace quillbox {

// Messages that worker threads send to the main thread.
namespace app_event {
struct ConnectionCountChanged {
  std::uint64_t count = 0;
};
struct InputReceived {
  std::string text;
  std::uint64_t backspace = 0;
};
struct ProtectionLockChanged {
  bool locked = true;
};
struct UpdateCheckFinished {
  std::string message;
  bool manual = false;
  bool latest = false;
};
struct UpdateAvailable {
  AvailableUpdateInfo offer;
};
struct NoUpdateAvailable {};
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};
struct UpdateDownloaded {
  std::string version;
};
struct UpdateAlreadyLatest {};
struct UpdateInstallFailed {
  std::string message;
};
struct UpdateSuppressionFinished {
  std::optional<std::string> failure;  // none on success
};
struct LogLine {
  std::string text;
};
// Log lines of one phone that were dropped for coming too fast.
struct LogLinesDropped {
  std::uint64_t count = 0;
};
// Carries the identity of the server run that ended, so that the notice of
// a run that was already replaced cannot mark the new run stopped.
struct WebServerStopped {
  std::uint64_t run_id = 0;
};
struct ErrorLine {
  std::string text;
};
}  // namespace app_event

using AppEvent =
    std::variant<app_event::ConnectionCountChanged, app_event::InputReceived, app_event::ProtectionLockChanged,
                 app_event::UpdateCheckFinished, app_event::UpdateAvailable, app_event::NoUpdateAvailable,
                 app_event::DownloadProgress, app_event::UpdateDownloaded, app_event::UpdateAlreadyLatest,
                 app_event::UpdateInstallFailed, app_event::UpdateSuppressionFinished, app_event::LogLine,
                 app_event::LogLinesDropped, app_event::WebServerStopped, app_event::ErrorLine>;

using AppEventChannel = UnboundedChannel<AppEvent>;
using EventSender = AppEventChannel::Sender;
using EventReceiver = AppEventChannel::Receiver;

}  // namespace quillbox
