/*
 * Runs helper programs with their stdin and stdout on pipes, and builds a private X server on top
 * of that. spawn() learns of an exec failure through a third pipe, so a returned object means that
 * exec succeeded. read_line() and read_until() share one buffer and hand out whole lines from it.
 * stop() closes the pipes, reaps the process and marks each handle as gone, which lets the
 * destructor call it again. The server's start waits for its first output line, the display
 * number.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillbox::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound is inclusive so that an empty last entry counts, which PATH takes as the current
  // directory. With "/usr/bin:" (9 characters) the second round starts at 9, finds nothing and
  // tries ".".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : std::string(".");
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Waits for `fd` to become readable; false on timeout.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll wait forever. Zero still picks up data that has already
    // arrived.
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Starts argv with the given extra environment; `keep_fd` (if >= 0) stays
// open in the child. Returns the pid or -1.
pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                    int stdin_fd, int stdout_fd, int keep_fd, int error_fd) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) {
      // Comparing with the "=" included keeps longer names apart: an override of DISPLAY leaves
      // DISPLAY_X alone.
      if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    }
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> c_env;
  // The pointers refer into the strings themselves, so the vector must be complete by now; growing
  // it later could move them. All of this is built before fork because allocating in the child is
  // not async-signal-safe.
  for (auto& e : environment) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> c_argv;
  for (auto& a : args) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  // Taken before fork so the child can notice a parent that died before the death signal was
  // armed. That signal would then never come, and the child would be left running.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
  if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
  // Close every other descriptor but the one the child must keep.
  for (int fd = 3; fd < 1024; ++fd) {
    // error_fd has to survive until exec, to carry a failure back. Being close-on-exec, it
    // vanishes by itself when exec succeeds.
    if (fd != keep_fd && fd != error_fd) ::close(fd);
  }
  ::execvpe(c_argv[0], c_argv.data(), c_env.data());
  int err = errno;
  if (::write(error_fd, &err, sizeof err) < 0) {
  }
  ::_exit(127);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::pair<std::string, std::string>>& env,
                                                  std::string* why) {
  auto fail = [&](std::string reason) -> std::unique_ptr<ChildProcess> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  if (argv.empty()) return fail("no program given");
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return fail(std::strerror(errno));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return fail(std::strerror(errno));
  }
  pid_t pid = start_process(argv, env, in_pipe[0], out_pipe[1], -1, err_pipe[1]);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(std::strerror(errno));
  }
  int exec_errno = 0;
  ssize_t n;
  // Blocks until exec is decided. Success closes the last write end, giving end of file and n ==
  // 0; failure delivers one whole int. The parent's own copy of the write end must be closed
  // before this, or the read would never end.
  do n = ::read(err_pipe[0], &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdin_fd_ = in_pipe[1];
  child->stdout_fd_ = out_pipe[0];
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    // The failed child still has to be reaped and both pipe ends closed; stop() does both.
    child->stop();
    return fail("cannot run " + argv[0] + ": " + std::strerror(exec_errno));
  }
  ::signal(SIGPIPE, SIG_IGN);
  return child;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::write_line(std::string_view line) {
  if (stdin_fd_ < 0) return false;
  std::string data(line);
  data += '\n';
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored since spawn(), writing to a child that has gone ends here instead of
    // killing the test process.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // Reached only when the buffer holds no full line, so lines already received are returned even
    // with a timeout of zero.
    if (stdout_fd_ < 0 || !wait_readable(stdout_fd_, deadline)) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error. An unfinished last line stays in buffer_ and is not returned.
    if (n <= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return std::nullopt;
    // Each read gets only what remains of the total: with 1000 ms, a first line after 300 ms
    // leaves 700 ms for the next. Lines without the needle are dropped.
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    const auto deadline = Clock::now() + grace;
    bool terminated = false;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // An error other than EINTR, such as no such child, also ends the wait; status is then still
      // 0.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        status_ = status;
        break;
      }
      if (Clock::now() >= deadline) {
        // Ask politely once, then insist.
        ::kill(pid_, terminated ? SIGKILL : SIGTERM);
        if (!terminated) {
          terminated = true;
          continue;
        }
        do r = ::waitpid(pid_, &status, 0);
        while (r < 0 && errno == EINTR);
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Later calls skip the wait and return the stored status, and no signal can reach a reused
    // pid.
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  return status_;
}

bool Xvfb::installed() { return find_in_path("Xvfb"); }

std::unique_ptr<Xvfb> Xvfb::start(std::string* why, const std::vector<std::string>& extra_args) {
  auto fail = [&](std::string reason) -> std::unique_ptr<Xvfb> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  if (!installed()) return fail("Xvfb is not installed");
  // Xvfb writes its display number to -displayfd once it accepts clients.
  // That descriptor is the child's stdout pipe.
  std::vector<std::string> argv = {"Xvfb",        "-displayfd", "1",   "-screen", "0",
                                   "1280x800x24", "-nolisten",  "tcp", "-noreset"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::unique_ptr<ChildProcess> process = ChildProcess::spawn(argv, {}, why);
  // spawn() has already filled in the reason.
  if (!process) return nullptr;
  auto line = process->read_line(std::chrono::seconds(10));
  // Only a plain number is accepted: "5" becomes display ":5", while an empty line or other text
  // counts as a failed start.
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
    process->stop(std::chrono::milliseconds(200));
    return fail("Xvfb did not report a display number");
  }
  std::unique_ptr<Xvfb> server(new Xvfb());
  server->display_ = ":" + *line;
  server->process_ = std::move(process);
  return server;
}

Xvfb::~Xvfb() {
  if (process_) {
    ::kill(process_->pid(), SIGTERM);
    // The signal was sent first, so these 2000 ms are time for a shutdown already asked for.
    // stop() alone would send nothing until its grace had passed.
    process_->stop(std::chrono::milliseconds(2000));
  }
}

}  // namespace quillbox::testing
