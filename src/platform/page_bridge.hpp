#pragma once

#include <string_view>

namespace quillbox {

// How a desktop page reaches the host: every window's web view defines
// window.ipc.postMessage(text) before the page's own scripts run, and the
// text arrives as a page message of that window.
inline constexpr std::string_view kPageBridgeObject = "ipc";
inline constexpr std::string_view kPageBridgeSend = "postMessage";

}  // namespace quillbox
