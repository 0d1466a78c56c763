#pragma once

#include <string>

namespace quillbox {

// The name of the user's UI locale as the system spells it ("de_DE.UTF-8",
// "zh-TW"); empty when none is set.
std::string system_locale_name();

}  // namespace quillbox
