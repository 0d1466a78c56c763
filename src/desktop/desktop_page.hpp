#pragma once

#include <string>
#include <string_view>

#include "i18n/language.hpp"

namespace quillbox {

// A desktop page as its web view loads it: the embedded page with what it
// shows before the host's first state written in, in a script element just
// before the first "</head>": window.QUILLBOX_PAGE_TEXT = {"language",
// "htmlLang", "appTitle", "uiText", "statusMessage", "logText",
// "foregroundWindow", "protectionLocked"}, named as in the state the host
// pushes later.
std::string desktop_page_html(std::string_view page, UiLanguage language);

}  // namespace quillbox
