#pragma once

#include <sys/types.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillbox::testing {

// A child process whose stdin and stdout are pipes to the test. It is
// killed when the test process dies (PR_SET_PDEATHSIG), and the destructor
// closes its stdin, gives it a moment to exit, then kills it and reaps it.
class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH when it has no slash) with the
  // current environment plus `env` (NAME, value pairs; they replace
  // variables of the same name). stderr is inherited. Returns nullptr when
  // the program cannot be started; `why` then tells why.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const std::vector<std::pair<std::string, std::string>>& env = {},
                                             std::string* why = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `line` and a newline to the child's stdin.
  bool write_line(std::string_view line);

  // The next line of the child's stdout without its newline, or nullopt
  // when none came within `timeout` or the child closed its stdout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Reads lines until one contains `needle`; returns that line, or nullopt
  // on timeout or end of output.
  std::optional<std::string> read_until(std::string_view needle, std::chrono::milliseconds timeout);

  // Closes stdin, waits up to `grace` for the child to exit, then sends
  // SIGKILL. Returns the wait status. Idempotent.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  int status_ = 0;
};

// A private Xvfb server (1280x800x24, no TCP, no server reset when the last
// client leaves), on a free display number chosen by Xvfb itself.
class Xvfb {
 public:
  // True when an Xvfb executable is found in PATH.
  static bool installed();

  // Starts the server, with `extra_args` added to its command line (such as
  // "-extension", "XTEST"), and waits until it accepts connections. Returns
  // nullptr (and the reason in `why`) when it cannot be started.
  static std::unique_ptr<Xvfb> start(std::string* why = nullptr, const std::vector<std::string>& extra_args = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name, such as ":5".
  const std::string& display() const { return display_; }
  pid_t pid() const { return process_->pid(); }

 private:
  Xvfb() = default;
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace quillbox::testing
