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
#include "support/link_phone.hpp"
#include "support/xvfb.hpp"
#include "typing_target.hpp"
#include "web/web_service.hpp"

namespace {

using namespace quillbox;
using namespace quillbox::bench;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Both ends of the link use this constant: the service takes it as its access key and the phone
// links with it, so the two uses must stay the same value.
constexpr const char* kKey = "BenchBenchBenchBenchBenchBenchBenchBenchBeA";

// Runs the real service inside this process, new for each call, and sends the whole corpus as a
// single input message. Any setup step that fails throws, which main() turns into the end of the
// whole benchmark with exit code 1.
Outcome type_with_quillbox(Target& target, const std::string& corpus, const std::string& display) {
  auto keyboard = create_x11_keyboard(display);
  if (!keyboard) throw std::runtime_error(keyboard.error().full_text());
  auto [sender, receiver] = AppEventChannel::create();
  WebService service;
  WebServiceOptions options;
  options.events = sender;
  AppConfig settings = AppConfig::defaults(UiLanguage::EnUs);
  settings.language = "en-US";
  settings.rules.clear();  // the corpus is text, not commands
  {
    // Binding to port 0 makes the system choose a free port, whose number goes into the settings.
    // The enclosing block closes the acceptor before service.start() needs to listen on that port.
    asio::io_context probe;
    tcp::acceptor acceptor(probe, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    settings.port = acceptor.local_endpoint().port();
  }
  options.access_key = kKey;
  options.input.keyboard = std::shared_ptr<Keyboard>(std::move(keyboard).value());
  if (auto started = service.start(settings, options); !started) throw std::runtime_error(started.error().full_text());

  // A phone on the encrypted link, as the page is.
  testing::LinkPhone phone(settings.port);
  if (!phone.link(kKey)) throw std::runtime_error("the link did not open");
  Json message = Json::object();
  message["type"] = "input";
  message["text"] = corpus;
  message["backspace"] = 0;
  // The clock starts once the service runs and the link is open, so neither counts towards the
  // time; building the JSON text and sending it do.
  const auto start = Clock::now();
  phone.send(to_compact_json(message));
  // measure() returns only when the text has arrived or stopped changing, so the phone and the
  // service have to stay up until then and are closed after it.
  auto outcome = measure(target, corpus, start);
  phone.close();
  service.stop();
  return outcome;
}

// Times an outside program. The clock starts before the spawn, so the program's own start-up is
// part of its time, and the end is judged by the text in the target, not by the program's exit.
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

// The rate counts what arrived, not the corpus size: 4500 of 5000 characters in 1.5 s print as
// 3000 chars/s and "NOT exact". When nothing arrives, measure() leaves the seconds at 0 and the
// rate is printed as 0 instead of dividing by it.
void report(const std::string& name, const std::string& corpus_name, std::size_t corpus_size, const Outcome& o) {
  if (!o.exact) {
    // Kept for a look at what went wrong.
    const auto path = std::filesystem::temp_directory_path() / ("typing-bench-" + name + "-" + corpus_name);
    // Opening the stream truncates the file, so a later inexact run with the same tool and corpus
    // name replaces this text.
    std::ofstream(path, std::ios::binary) << o.text;
  }
  const double rate = o.seconds > 0 ? static_cast<double>(o.received) / o.seconds : 0;
  std::printf("%-12s %-18s %8.0f chars/s  %5zu/%zu chars arrived  %s\n", name.c_str(), corpus_name.c_str(), rate,
              o.received, corpus_size, o.exact ? "exact" : "NOT exact");
  // Shows each result at once even when the output is a pipe, since the next run can take long.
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
    // The command wins when both options are given, and goes through the shell so that it can
    // carry arguments of its own.
    if (!target_cmd.empty()) {
      target_argv = {"/bin/sh", "-c", target_cmd};
    } else {
      target_argv = {recorder};
    }
    // One window serves every run. It is declared after the display and so is destroyed before it.
    Target target(target_argv, xvfb->display());
    for (const auto& path : corpora) {
      const auto corpus = read_text(path);
      // Counted in Unicode scalars, the unit of Outcome::received, so that the two numbers in the
      // report compare.
      const auto size = count_scalars(corpus);
      const auto name = path.filename().string();
      // The typing comes in as a callable so that it starts only after the window is cleared; text
      // left from the previous run would otherwise be compared with this corpus. A tool left out
      // by --only returns before the window is touched.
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
