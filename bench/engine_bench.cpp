// Input-engine benchmark: the cost per character of phone messages of
// different sizes, without a display. The engine types into a keyboard that
// only counts, and its events go to the real event channel, drained every
// 200 ms by a second thread as the main loop's tick does. The cost is the
// process's CPU time (typing and draining), which other load on the machine
// disturbs far less than the elapsed time. Prints, for each message size,
// the CPU time per character, characters per second of elapsed time and the
// events each message posts, then the cost per character of every size
// relative to the largest.
//
//   quillbox_engine_bench [--sizes 1,40] [--chars N] [--runs N] [--no-rules] CORPUS
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "input/input_engine.hpp"

namespace {

using namespace quillbox;
using Clock = std::chrono::steady_clock;

class CountingKeyboard : public Keyboard {
 public:
  Result<void> tap_key(VirtualKey, std::string_view) override {
    ++keys;
    return success();
  }
  Result<void> send_keys(const std::vector<VirtualKey>&, std::string_view) override {
    ++keys;
    return success();
  }
  Result<void> type_character(char32_t) override {
    ++characters;
    return success();
  }
  std::uint64_t keys = 0;
  std::uint64_t characters = 0;
};

// Drains the channel the way the main loop does, counting what arrives.
class EventSink {
 public:
  explicit EventSink(EventReceiver receiver) : receiver_(std::move(receiver)) {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        drain();
      }
      drain();
    });
  }
  ~EventSink() { stop(); }
  std::uint64_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return count_;
  }

 private:
  void drain() { count_ += receiver_.drain().size(); }

  EventReceiver receiver_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::uint64_t count_ = 0;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The corpus, repeated to `chars` characters and cut into input frames of
// `size` characters each.
std::vector<std::string> frames_of(const std::u32string& corpus, std::size_t chars, std::size_t size) {
  std::vector<std::string> frames;
  std::u32string chunk;
  for (std::size_t i = 0; i < chars; ++i) {
    chunk.push_back(corpus[i % corpus.size()]);
    if (chunk.size() == size || i + 1 == chars) {
      Json message = Json::object();
      message["type"] = "input";
      message["text"] = to_utf8(chunk);
      message["backspace"] = 0;
      frames.push_back(to_compact_json(message));
      chunk.clear();
    }
  }
  return frames;
}

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  std::uint64_t events = 0;
  std::uint64_t typed = 0;
};

Run run_once(const std::vector<std::string>& frames, const AppConfig& settings) {
  auto [sender, receiver] = AppEventChannel::create();
  EventSink sink(std::move(receiver));
  auto keyboard = std::make_shared<CountingKeyboard>();
  InputEngine engine(sender, InputTools{keyboard, nullptr, [](std::chrono::milliseconds) {}}, settings);
  PhoneInput phone;
  const auto cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  for (const auto& frame : frames) engine.handle_client_text(phone, frame);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.events = sink.stop();
  run.cpu_seconds = process_cpu_seconds() - cpu_start;
  run.typed = keyboard->characters;
  return run;
}

std::vector<std::size_t> parse_sizes(const std::string& text) {
  std::vector<std::size_t> sizes;
  std::stringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ',')) sizes.push_back(std::stoul(piece));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{1, 40};
  std::size_t chars = 200'000;
  int runs = 7;
  bool rules = true;
  std::filesystem::path corpus_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes = parse_sizes(argv[++i]);
    } else if (arg == "--chars" && i + 1 < argc) {
      chars = std::stoul(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::stoi(argv[++i]);
    } else if (arg == "--no-rules") {
      rules = false;
    } else {
      corpus_path = arg;
    }
  }
  const auto corpus = to_u32(read_text(corpus_path));
  if (corpus_path.empty() || corpus.empty() || sizes.empty() || runs < 1) {
    std::cerr << "usage: quillbox_engine_bench [--sizes 1,40] [--chars N] [--runs N] [--no-rules] CORPUS\n";
    return 2;
  }
  AppConfig settings = AppConfig::defaults(UiLanguage::EnUs);
  if (!rules) settings.rules.clear();

  std::printf("%zu characters of %s per run, median of %d runs, %s rules\n", chars, corpus_path.filename().c_str(),
              runs, rules ? "default" : "no");
  std::vector<double> per_char;
  for (auto size : sizes) {
    const auto frames = frames_of(corpus, chars, size);
    std::vector<double> seconds;
    std::vector<double> cpu_seconds;
    Run last;
    for (int r = 0; r < runs; ++r) {
      last = run_once(frames, settings);
      seconds.push_back(last.seconds);
      cpu_seconds.push_back(last.cpu_seconds);
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(cpu_seconds.begin(), cpu_seconds.end());
    const double cpu_per_char = cpu_seconds[cpu_seconds.size() / 2] / static_cast<double>(chars);
    per_char.push_back(cpu_per_char);
    std::printf("%4zu chars/message  %6.3f us CPU/char  %9.0f chars/s  %5.2f events/message  %zu typed\n", size,
                cpu_per_char * 1e6, static_cast<double>(chars) / seconds[seconds.size() / 2],
                static_cast<double>(last.events) / static_cast<double>(frames.size()), last.typed);
  }
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    std::printf("cost per character, %zu-character messages / %zu-character messages: %.2f\n", sizes[i], sizes.back(),
                per_char[i] / per_char.back());
  }
  return 0;
}
