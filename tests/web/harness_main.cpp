// Runs the real web service for browser tests, reporting on stdout (one
// JSON object per line) what phones send, and taking commands on stdin:
// "stop", "start", "config <settings JSON>", "quit". With "--keyboard x11"
// the input engine types on the X display of $DISPLAY; "--report-text no"
// leaves out the report of each phone message (benchmarks measure the
// service, not the reports).
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "config/config_file.hpp"
#include "core/json.hpp"
#include "linux/x11_keyboard.hpp"
#include "web/access_key.hpp"
#include "web/protocol.hpp"
#include "web/web_service.hpp"

namespace {

// Keeps each JSON line whole when callbacks and the command loop report at the same time.
std::mutex output_mutex;

void emit(const quillbox::Json& line) {
  std::lock_guard lock(output_mutex);
  // The flush matters: a test reading through a pipe would otherwise wait for a line still held in
  // the buffer.
  std::cout << quillbox::to_compact_json(line) << std::endl;
}

void emit_event(const char* event, std::initializer_list<std::pair<const char*, quillbox::Json>> members) {
  quillbox::Json line = quillbox::Json::object();
  line["event"] = event;
  for (const auto& [key, value] : members) line[key] = value;
  emit(line);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillbox;
  std::string port_text;
  std::string dir;
  std::string keyboard_kind;
  bool report_text = true;
  // Options are read as name and value pairs. A last name without a value is ignored, as are
  // unknown names.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--port") port_text = argv[i + 1];
    if (name == "--dir") dir = argv[i + 1];
    if (name == "--keyboard") keyboard_kind = argv[i + 1];
    if (name == "--report-text") report_text = std::string_view(argv[i + 1]) != "no";
  }
  if (port_text.empty() || dir.empty()) {
    std::cerr << "usage: quillbox_web_harness --port N --dir DIR\n";
    return 2;
  }

  auto [sender, receiver] = AppEventChannel::create();
  // Set before the service starts, so that early events are reported too. Each wake empties the
  // queue; events of other kinds are dropped.
  receiver.set_wake([&receiver] {
    for (auto& event : receiver.drain()) {
      if (auto* count = std::get_if<app_event::ConnectionCountChanged>(&event)) {
        emit_event("connections", {{"count", count->count}});
      } else if (auto* log = std::get_if<app_event::LogLine>(&event)) {
        emit_event("log", {{"text", log->text}});
      }
    }
  });

  WebService service;
  WebServiceOptions options;
  options.events = sender;
  AppConfig settings = load_config(std::filesystem::path(dir) / "config.json");
  // The command line's port replaces the one from config.json.
  settings.port = static_cast<std::uint16_t>(std::stoi(port_text));
  auto key = load_or_create_access_key(dir);
  if (!key) {
    emit_event("error", {{"message", key.error().full_text()}});
    return 1;
  }
  options.access_key = key.value();
  if (keyboard_kind == "x11") {
    auto keyboard = create_x11_keyboard();
    if (!keyboard) {
      emit_event("error", {{"message", keyboard.error().full_text()}});
      return 1;
    }
    options.input.keyboard = std::shared_ptr<Keyboard>(std::move(keyboard).value());
  }
  options.page_override_dir = dir;
  // Typing happens after the report, so a test sees the frame first.
  if (report_text) {
    // The text is only a view, so it is copied into the JSON value.
    options.on_client_text = [](std::uint64_t connection, std::string_view text) {
      emit_event("client_text", {{"connection", connection}, {"text", std::string(text)}});
    };
  }

  // Captures by reference, so a later "start" uses the settings left by the last accepted
  // "config".
  auto start = [&]() -> bool {
    if (auto started = service.start(settings, options); !started) {
      emit_event("error", {{"message", started.error().full_text()}});
      return false;
    }
    return true;
  };
  if (!start()) return 1;
  // 0x7F000001 is 127.0.0.1.
  emit_event("started", {{"url", server_url(0x7F000001u, settings.port, options.access_key)}});

  std::string line;
  while (std::getline(std::cin, line)) {
    // Without a space, find gives npos and substr returns the whole line, so "stop" works as it
    // is. For "config {}" the command is "config" and the rest is "{}".
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    if (command == "quit") break;
    if (command == "stop") {
      service.stop();
    } else if (command == "start") {
      // A failed start has already reported its error, so the "ok" below is skipped; a command
      // other than "quit" is answered by one or the other.
      if (!start()) continue;
    } else if (command == "config") {
      auto parsed =
          parse_json(space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1));
      // Carries a parse error into the same result type, so one check below handles both bad JSON
      // and bad settings.
      auto config = parsed ? AppConfig::from_json(*parsed) : Result<AppConfig>(parsed.error());
      if (!config) {
        emit_event("error", {{"message", config.error().full_text()}});
        continue;
      }
      // The port stays fixed for the whole run, so the URL reported at the start remains valid
      // whatever the new settings say.
      config->port = settings.port;
      config->normalize();
      settings = config.value();
      service.update_config(settings);
    } else {
      emit_event("error", {{"message", "unknown command " + command}});
      continue;
    }
    emit_event("ok", {{"command", command}});
  }
  // Reached by "quit" and also when stdin closes, so the harness ends with the test that drives
  // it.
  service.stop();
  return 0;
}
