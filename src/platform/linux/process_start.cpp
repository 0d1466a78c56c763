#include "platform/process_start.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/file.hpp"
#include "linux/handles.hpp"

namespace quillbox {
namespace {

// In a forked child that is about to end: tells the parent why through the
// pipe. A failed write leaves the parent with "started", nothing better.
void report_errno(int fd) {
  const int error_number = errno;
  if (::write(fd, &error_number, sizeof error_number) < 0) return;
}

}  // namespace

Result<void> start_detached_process(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // Everything exec needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::string program_text = program.string();
  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 1);
  texts.push_back(program_text);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // For systems without close_range(CLOSE_RANGE_CLOEXEC).
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error(os_error_text(errno));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  const pid_t child = ::fork();
  if (child < 0) return Error(os_error_text(errno));
  if (child == 0) {
    // The middle process starts a new session and leaves at once, so the
    // program is adopted by init and belongs to nobody's terminal.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The new program gets none of this one's files: a listening socket
      // inherited through exec would keep its port taken for as long as the
      // new program runs. They close at exec, so a failed exec can still
      // report through the pipe.
      if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < fd_limit; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      ::execv(argv[0], argv.data());
      report_errno(write_end.get());
      ::_exit(127);
    }
    if (grandchild < 0) report_errno(write_end.get());
    ::_exit(0);
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without data when exec succeeded.
  int error_number = 0;
  ssize_t n = 0;
  do {
    n = ::read(read_end.get(), &error_number, sizeof error_number);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error_number)) return Error(os_error_text(error_number));
  return success();
}

}  // namespace quillbox
