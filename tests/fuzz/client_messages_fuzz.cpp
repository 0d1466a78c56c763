// A phone's messages once its link is open: each line of the input is one
// opened frame, carried out in order for one phone by the input engine, as
// the typing thread does, against the recording keyboard and power fakes.
// The settings hold Shortcut rules (one with a trigger outside the BMP) and
// the shortcut pad with its power buttons.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "input/client_message.hpp"
#include "input/input_engine.hpp"
#include "support/recording_keyboard.hpp"

namespace {

using quillbox::fuzz::check;

quillbox::AppConfig fuzz_settings() {
  auto config = quillbox::AppConfig::defaults(quillbox::UiLanguage::EnUs);
  config.shortcut_pad_enabled = true;
  quillbox::ReplacementRule newline;
  newline.trigger = "newline";
  newline.type = quillbox::ReplacementType::Shortcut;
  newline.replacement = "Return";
  newline.suppress_punctuation = true;
  config.rules.push_back(newline);
  quillbox::ReplacementRule undo;
  undo.trigger = "z\U0001F600";
  undo.type = quillbox::ReplacementType::Shortcut;
  undo.replacement = "Ctrl+Z";
  config.rules.push_back(undo);
  config.normalize();
  return config;
}

bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto settings = fuzz_settings();
  auto keyboard = std::make_shared<quillbox::testing::RecordingKeyboard>();
  auto power = std::make_shared<quillbox::testing::RecordingPower>();
  auto [events, received] = quillbox::AppEventChannel::create();
  quillbox::InputEngine engine(events, {keyboard, power, keyboard->sleeper()}, settings);
  quillbox::PhoneInput phone;
  // One window of the log limit for the whole input.
  phone.log_limit = quillbox::PhoneLogLimit([] { return quillbox::PhoneLogLimit::Clock::time_point{}; });

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto frame = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (auto message = quillbox::parse_client_message(frame)) {
      check(!message->type.empty() || message->kind == quillbox::ClientMessage::Kind::Other,
            "a known kind without its type");
    }
    engine.handle_client_text(phone, frame, [] { return false; });
  }

  for (const char32_t c : keyboard->typed()) check(is_scalar_value(c), "a typed character that is no scalar value");
  std::size_t log_lines = 0;
  std::size_t log_bytes = 0;
  for (const auto& event : received.drain()) {
    if (const auto* line = std::get_if<quillbox::app_event::LogLine>(&event)) {
      ++log_lines;
      log_bytes += line->text.size();
    }
  }
  check(log_lines <= quillbox::kPhoneLogLinesPerSecond && log_bytes <= quillbox::kPhoneLogBytesPerSecond,
        "a phone put more into the log than its limit");
  return 0;
}
