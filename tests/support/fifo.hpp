#pragma once

// A FIFO nobody writes to, for readers that must not wait on one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace quillbox::testing {

// Makes a FIFO at `path`; false when the file system cannot hold one.
inline bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `read` on a thread of its own and says whether it returned within
// `limit`. When it did not (it waits for a writer of `fifo`), the FIFO is
// opened for writing once, so that the reader meets its end and the thread
// can be joined.
inline bool returns_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& read,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread reader([&] {
    read();
    done.set_value();
  });
  const bool returned = finished.wait_for(limit) == std::future_status::ready;
  if (!returned) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  reader.join();
  return returned;
}

}  // namespace quillbox::testing
