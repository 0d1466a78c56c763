#pragma once

#include <string>
#include <variant>

#include "core/channel.hpp"

namespace quillbox {

// What the tray menu asks of the main thread.
namespace tray_command {
struct ShowMainWindow {};
struct SetLanguage {
  std::string language;  // "System" or a language code
};
struct OpenProgramDirectoryAndExit {};
struct Exit {};
}  // namespace tray_command

using TrayCommand = std::variant<tray_command::ShowMainWindow, tray_command::SetLanguage,
                                 tray_command::OpenProgramDirectoryAndExit, tray_command::Exit>;

using TrayCommandChannel = UnboundedChannel<TrayCommand>;

}  // namespace quillbox
