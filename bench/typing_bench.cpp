// Typing benchmark: types a fixed corpus into a GTK 3 text view on a private
// Xvfb display through Quillbox's real path (a WebSocket input message, the
// input engine, XTest) and, in the same run, with `xdotool type --delay 0`
// and with libfakekey; prints characters per second and whether the text
// that arrived is exactly the corpus. For an ASCII corpus also the raw XTest
// floor (bench/xtest_type.c: the keymap's keys, no pacing) and each peer's
// share of it, and the processor time the window and the X server spent per
// character. With --runs N every corpus is typed N times, the peers taking
// turns.
//
//   quillbox_typing_bench --recorder PATH [--fakekey PATH] [--xtest PATH]
//                         [--target-cmd "CMD"] [--runs N]
//                         [--only NAME[,NAME...]] CORPUS...
//
// NAME: quillbox, xdotool, libfakekey, raw-xtest. After several runs the
// medians follow: each peer's rate and its share of the floor of the same
// run.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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

// The processor time all threads of the process have run, from
// /proc/PID/task/*/schedstat (nanoseconds): what the window and the X server
// spend on the keystrokes, which other load on the machine hardly changes.
double cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    double nanoseconds = 0;
    if (in >> nanoseconds) total += nanoseconds / 1e9;
  }
  return total;
}

struct Runs {
  std::vector<double> rates;
  std::vector<double> shares;  // of the floor of the same run
  std::vector<double> cpu;     // microseconds of the window and the X server per character
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Characters per second.
double rate_of(const Outcome& o) { return o.seconds > 0 ? static_cast<double>(o.received) / o.seconds : 0; }

void report(const std::string& name, const std::string& corpus_name, std::size_t corpus_size, const Outcome& o,
            double cpu_per_char, double floor_rate) {
  if (!o.exact) {
    // Kept for a look at what went wrong.
    const auto path = std::filesystem::temp_directory_path() / ("typing-bench-" + name + "-" + corpus_name);
    std::ofstream(path, std::ios::binary) << o.text;
  }
  const double rate = rate_of(o);
  std::printf("%-12s %-18s %8.0f chars/s  %5zu/%zu chars arrived  %-9s  %6.1f us/char window+X", name.c_str(),
              corpus_name.c_str(), rate, o.received, corpus_size, o.exact ? "exact" : "NOT exact", cpu_per_char);
  if (floor_rate > 0) std::printf("  %.2f of the raw floor", rate / floor_rate);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string recorder;
  std::string fakekey;
  std::string xtest;
  std::string target_cmd;
  int runs = 1;
  std::string only;
  std::vector<std::filesystem::path> corpora;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--recorder" && i + 1 < argc) {
      recorder = argv[++i];
    } else if (arg == "--fakekey" && i + 1 < argc) {
      fakekey = argv[++i];
    } else if (arg == "--xtest" && i + 1 < argc) {
      xtest = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--target-cmd" && i + 1 < argc) {
      target_cmd = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      corpora.emplace_back(arg);
    }
  }
  if ((recorder.empty() && target_cmd.empty()) || corpora.empty()) {
    std::cerr << "usage: quillbox_typing_bench --recorder PATH [--fakekey PATH] [--xtest PATH] [--target-cmd CMD] "
                 "[--runs N] [--only NAME] CORPUS...\n";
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
    std::map<std::string, Runs> runs_of;  // by peer and corpus
    for (int round = 0; round < runs; ++round) {
      for (const auto& path : corpora) {
        const auto corpus = read_text(path);
        const auto size = count_scalars(corpus);
        const auto name = path.filename().string();
        const bool ascii = size == corpus.size();
        // The floor first, so that the others can be given as its share.
        double floor_rate = 0;
        auto run = [&](const std::string& who, auto&& type) {
          if (!only.empty() && ("," + only + ",").find("," + who + ",") == std::string::npos) return;
          target.clear();
          const double cpu_before = cpu_seconds(target.pid()) + cpu_seconds(xvfb->pid());
          const Outcome outcome = type();
          const double cpu_per_char =
              (cpu_seconds(target.pid()) + cpu_seconds(xvfb->pid()) - cpu_before) * 1e6 / static_cast<double>(size);
          if (who == "raw-xtest" && outcome.exact) floor_rate = rate_of(outcome);
          report(who, name, size, outcome, cpu_per_char, who == "raw-xtest" ? 0 : floor_rate);
          Runs& kept = runs_of[who + " " + name];
          kept.rates.push_back(rate_of(outcome));
          kept.cpu.push_back(cpu_per_char);
          if (floor_rate > 0 && who != "raw-xtest") kept.shares.push_back(rate_of(outcome) / floor_rate);
        };
        if (!xtest.empty() && ascii) {
          run("raw-xtest", [&] { return type_with_command(target, corpus, {xtest, path.string()}, xvfb->display()); });
        }
        run("quillbox", [&] { return type_with_quillbox(target, corpus, xvfb->display()); });
        run("xdotool", [&] {
          return type_with_command(target, corpus, {"xdotool", "type", "--delay", "0", "--file", path.string()},
                                   xvfb->display());
        });
        if (!fakekey.empty()) {
          run("libfakekey", [&] {
            return type_with_command(target, corpus, {fakekey, path.string()}, xvfb->display());
          });
        }
      }
    }
    if (runs > 1) {
      std::printf("medians of %d runs:\n", runs);
      for (auto& [who, kept] : runs_of) {
        std::printf("%-31s %8.0f chars/s  %6.1f us/char window+X", who.c_str(), median(kept.rates), median(kept.cpu));
        if (!kept.shares.empty()) std::printf("  %.2f of the raw floor", median(kept.shares));
        std::printf("\n");
      }
    }
  } catch (const std::exception& ex) {
    std::cerr << "benchmark failed: " << ex.what() << "\n";
    return 1;
  }
  return 0;
}
