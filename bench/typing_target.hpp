#pragma once
// The window the benchmarks type into (the GTK recorder or a command that
// behaves like it) and the wait for the text to arrive.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "support/xvfb.hpp"

namespace quillbox::bench {

using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

inline std::string read_text(const std::filesystem::path& path) {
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
  pid_t pid() const { return process_->pid(); }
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
inline Outcome measure(Target& target, const std::string& corpus, Clock::time_point start,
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

}  // namespace quillbox::bench
