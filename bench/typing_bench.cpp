// Typing benchmark: types a fixed corpus into a GTK 3 text view on a private
// Xvfb display through Quillbox's real path (a WebSocket input message, the
// input engine, XTest) and, in the same run, with `xdotool type --delay 0`
// and with libfakekey; prints characters per second and whether the text
// that arrived is exactly the corpus.
//
//   quillbox_typing_bench --recorder PATH [--fakekey PATH] [--target-cmd "CMD"]
//                         [--only quillbox|xdotool|libfakekey] CORPUS...
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "linux/x11_keyboard.hpp"
#include "support/xvfb.hpp"
#include "web/web_service.hpp"

namespace {

using namespace quillbox;
using testing::ChildProcess;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kKey = "BenchBenchBenchBenchBe";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The window that receives the keystrokes: prints {"event":"ready"}, answers
// "dump" with {"event":"text","text":...} and takes "clear".
class Target {
 public:
  Target(std::vector<std::string> argv, const std::string& display) {
    std::string why;
    process_ = ChildProcess::spawn(argv, {{"DISPLAY", display}}, &why);
    if (!process_ || !process_->read_until("\"ready\"", std::chrono::seconds(30))) {
      throw std::runtime_error("the target window did not start: " + why);
    }
  }
  std::string dump() {
    process_->write_line("dump");
    while (auto line = process_->read_line(std::chrono::seconds(10))) {
      auto parsed = parse_json(*line);
      if (parsed && parsed->value("event", "") == "text") return parsed->value("text", "");
    }
    throw std::runtime_error("the target window stopped answering");
  }
  void clear() {
    process_->write_line("clear");
    for (int i = 0; i < 100 && !dump().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  std::unique_ptr<ChildProcess> process_;
};

struct Outcome {
  std::string text;          // what arrived
  std::size_t received = 0;  // characters that arrived
  double seconds = 0;
  bool exact = false;
};

// Waits until the target holds the corpus, or its text has not changed for
// `quiet`; the time is that of the last change seen.
Outcome measure(Target& target, const std::string& corpus, Clock::time_point start,
                std::chrono::milliseconds quiet = std::chrono::milliseconds(2000)) {
  std::string last;
  auto last_change = start;
  while (true) {
    const auto text = target.dump();
    const auto now = Clock::now();
    if (text != last) {
      last = text;
      last_change = now;
    }
    if (text == corpus || now - last_change > quiet) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Outcome outcome;
  outcome.text = last;
  outcome.received = count_scalars(last);
  outcome.seconds = std::chrono::duration<double>(last_change - start).count();
  outcome.exact = last == corpus;
  return outcome;
}

Outcome type_with_quillbox(Target& target, const std::string& corpus, const std::string& display) {
  auto keyboard = create_x11_keyboard(display);
  if (!keyboard) throw std::runtime_error(keyboard.error().full_text());
  auto [sender, receiver] = AppEventChannel::create();
  WebServiceHost host;
  host.events = sender;
  host.settings = AppConfig::defaults(UiLanguage::EnUs);
  host.settings.language = "en-US";
  host.settings.rules.clear();  // the corpus is text, not commands
  {
    asio::io_context probe;
    tcp::acceptor acceptor(probe, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    host.settings.port = acceptor.local_endpoint().port();
  }
  host.options.access_key = kKey;
  host.options.keyboard = std::shared_ptr<Keyboard>(std::move(keyboard).value());
  host.options.pick_address = [] { return 0x7F000001u; };
  if (auto started = start_web_service(host); !started) throw std::runtime_error(started.error().full_text());

  asio::io_context ioc;
  websocket::stream<tcp::socket> phone(ioc);
  phone.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), host.settings.port));
  phone.handshake("127.0.0.1:" + std::to_string(host.settings.port), std::string("/?k=") + kKey);
  Json message = Json::object();
  message["type"] = "input";
  message["text"] = corpus;
  message["backspace"] = 0;
  const auto start = Clock::now();
  phone.write(asio::buffer(to_compact_json(message)));
  auto outcome = measure(target, corpus, start);
  beast::error_code ignored;
  phone.close(websocket::close_code::normal, ignored);
  stop_web_service(host);
  return outcome;
}

Outcome type_with_command(Target& target, const std::string& corpus, const std::vector<std::string>& argv,
                          const std::string& display) {
  const auto start = Clock::now();
  std::string why;
  auto process = ChildProcess::spawn(argv, {{"DISPLAY", display}}, &why);
  if (!process) throw std::runtime_error(argv[0] + ": " + why);
  auto outcome = measure(target, corpus, start);
  process->stop(std::chrono::milliseconds(5000));
  return outcome;
}

void report(const std::string& name, const std::string& corpus_name, std::size_t corpus_size, const Outcome& o) {
  if (!o.exact) {
    // Kept for a look at what went wrong.
    const auto path = std::filesystem::temp_directory_path() / ("typing-bench-" + name + "-" + corpus_name);
    std::ofstream(path, std::ios::binary) << o.text;
  }
  const double rate = o.seconds > 0 ? static_cast<double>(o.received) / o.seconds : 0;
  std::printf("%-12s %-18s %8.0f chars/s  %5zu/%zu chars arrived  %s\n", name.c_str(), corpus_name.c_str(), rate,
              o.received, corpus_size, o.exact ? "exact" : "NOT exact");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string recorder;
  std::string fakekey;
  std::string target_cmd;
  std::string only;
  std::vector<std::filesystem::path> corpora;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--recorder" && i + 1 < argc) {
      recorder = argv[++i];
    } else if (arg == "--fakekey" && i + 1 < argc) {
      fakekey = argv[++i];
    } else if (arg == "--target-cmd" && i + 1 < argc) {
      target_cmd = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      corpora.emplace_back(arg);
    }
  }
  if ((recorder.empty() && target_cmd.empty()) || corpora.empty()) {
    std::cerr << "usage: quillbox_typing_bench --recorder PATH [--fakekey PATH] [--target-cmd CMD] "
                 "[--only NAME] CORPUS...\n";
    return 2;
  }
  try {
    std::string why;
    // Without MIT-SHM: long runs otherwise exhaust Xvfb's shared-memory
    // pixmaps and the text view dies with BadAlloc.
    auto xvfb = testing::Xvfb::start(&why, {"-extension", "MIT-SHM"});
    if (!xvfb) throw std::runtime_error("Xvfb: " + why);
    std::vector<std::string> target_argv;
    if (!target_cmd.empty()) {
      target_argv = {"/bin/sh", "-c", target_cmd};
    } else {
      target_argv = {recorder};
    }
    Target target(target_argv, xvfb->display());
    for (const auto& path : corpora) {
      const auto corpus = read_text(path);
      const auto size = count_scalars(corpus);
      const auto name = path.filename().string();
      auto run = [&](const std::string& who, auto&& type) {
        if (!only.empty() && only != who) return;
        target.clear();
        report(who, name, size, type());
      };
      run("quillbox", [&] { return type_with_quillbox(target, corpus, xvfb->display()); });
      run("xdotool", [&] {
        return type_with_command(target, corpus, {"xdotool", "type", "--delay", "0", "--file", path.string()},
                                 xvfb->display());
      });
      if (!fakekey.empty()) {
        run("libfakekey", [&] { return type_with_command(target, corpus, {fakekey, path.string()}, xvfb->display()); });
      }
    }
  } catch (const std::exception& ex) {
    std::cerr << "benchmark failed: " << ex.what() << "\n";
    return 1;
  }
  return 0;
}
