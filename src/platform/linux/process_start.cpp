#include "platform/process_start.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/file.hpp"
#include "linux/handles.hpp"

namespace quillbox {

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
      ::execv(argv[0], argv.data());
      const int error_number = errno;
      (void)::write(write_end.get(), &error_number, sizeof error_number);
      ::_exit(127);
    }
    if (grandchild < 0) {
      const int error_number = errno;
      (void)::write(write_end.get(), &error_number, sizeof error_number);
    }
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
