// The single-instance guard: holding the name, handing over to the holder,
// and clients that misbehave.

#include "linux/single_instance.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A name no other test run uses.
std::string unique_name(const char* what) {
  // The process id separates test programs running at the same time, and the clock value separates
  // repeated runs of a test within one process.
  return "quillbox-test-" + std::to_string(::getpid()) + "-" + what + "-" +
         std::to_string(Clock::now().time_since_epoch().count());
}

// The EXPECT lines record why it failed but do not stop the test. std::get does: it throws when
// the result holds AlreadyRunning instead of a guard.
SingleInstanceGuard acquire_or_fail(const std::string& name) {
  auto acquired = acquire_single_instance(name);
  EXPECT_TRUE(acquired.ok()) << (acquired.ok() ? "" : acquired.error().full_text());
  EXPECT_TRUE(acquired.ok() && std::holds_alternative<SingleInstanceGuard>(*acquired));
  return std::get<SingleInstanceGuard>(std::move(acquired).value());
}

// Tries to take the name itself. An error counts as false too, so a true result means exactly that
// another holder was found.
bool already_running(const std::string& name) {
  auto acquired = acquire_single_instance(name);
  return acquired.ok() && std::holds_alternative<AlreadyRunning>(*acquired);
}

// A raw client of the abstract socket `name`; -1 when it cannot connect.
int connect_raw(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract address starts with a zero byte, which the value-initialised array supplies, and
  // the name follows it without a terminator.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length has to be exact, because for abstract addresses each counted byte belongs to the
  // name. For "abcd" it is the offset of sun_path plus 1 plus 4; passing the whole structure would
  // address a different name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs the default main context on this thread until `done` or the time
// limit; returns whether `done` became true.
bool run_loop_until(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done && Clock::now() < deadline) {
    // FALSE keeps the iteration from blocking when nothing is ready, so the flag and the deadline
    // are looked at again about every millisecond.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return done;
}

TEST(SingleInstanceTest, TheNameIsHeldUntilTheGuardGoes) {
  const std::string name = unique_name("hold");
  {
    SingleInstanceGuard guard = acquire_or_fail(name);
    EXPECT_TRUE(already_running(name));
    EXPECT_TRUE(already_running(name)) << "a failed attempt must not disturb the holder";
    SingleInstanceGuard moved = std::move(guard);
    EXPECT_TRUE(already_running(name)) << "moving the guard keeps the name";
  }
  // The guard has been moved from and its successor destroyed at the end of the block, so the name
  // has to be free again here.
  SingleInstanceGuard again = acquire_or_fail(name);
  EXPECT_TRUE(already_running(name));
}

TEST(SingleInstanceTest, UnusableNamesAreErrorsNotAlreadyRunning) {
  // The empty name, and one of 200 characters, which is longer than the 108 bytes of sun_path on
  // Linux.
  for (const std::string& name : {std::string(), std::string(200, 'x')}) {
    SCOPED_TRACE(name.size());
    auto acquired = acquire_single_instance(name);
    ASSERT_FALSE(acquired.ok());
    EXPECT_EQ(acquired.error().message(), "single-instance socket failed");
  }
}

TEST(SingleInstanceTest, AskingWithoutAHolderFailsAtOnce) {
  const auto started = Clock::now();
  const auto result = ask_running_instance_to_show(unique_name("nobody"), 2000ms);
  EXPECT_FALSE(result.ok());
  // The bound is half of the 2000ms allowed for an answer, so passing shows that a missing holder
  // is noticed without waiting for that limit.
  EXPECT_LT(Clock::now() - started, 1000ms);
}

TEST(SingleInstanceTest, HandoverShowsTheHolderAndIsConfirmed) {
  const std::string name = unique_name("handover");
  SingleInstanceGuard guard = acquire_or_fail(name);
  std::atomic<int> shown{0};
  // Starts true and can only be cleared, so one callback on a wrong thread in either round is
  // enough to fail the final check.
  std::atomic<bool> on_loop_thread{true};
  const auto loop_thread = std::this_thread::get_id();
  guard.watch([&] {
    if (std::this_thread::get_id() != loop_thread) on_loop_thread = false;
    ++shown;
  });

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> answered{false};
    // Starts as an error, so that a thread that never stored its result cannot look like a
    // success. It is a plain variable: the main thread reads it only after join().
    Result<void> result = Error("not asked");
    // The request blocks until it is answered, and the answer comes from the main loop on this
    // thread, so asking here directly would wait for itself.
    std::thread second([&] {
      result = ask_running_instance_to_show(name, 3000ms);
      answered = true;
    });
    EXPECT_TRUE(run_loop_until(answered, 5s));
    second.join();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().full_text());
    EXPECT_EQ(shown, round);
  }
  EXPECT_TRUE(on_loop_thread);
}

TEST(SingleInstanceTest, AnswersOnlyTheExactRequestLine) {
  const std::string name = unique_name("lines");
  SingleInstanceGuard guard = acquire_or_fail(name);
  std::atomic<int> shown{0};
  guard.watch([&] { ++shown; });

  // Each line is sent whole, then the client waits for the connection to end.
  const std::vector<std::string> others = {"SHOW\n", "show", "hello\n", "showing\n", "\n"};
  // Wrong case, no line end, another word, a longer word that begins with the right one, and an
  // empty line.
  for (const auto& line : others) {
    SCOPED_TRACE(testing::PrintToString(line));
    const int fd = connect_raw(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    // Closing the sending half gives the holder end of input without a newline, while this side
    // can still receive.
    if (line == "show") ::shutdown(fd, SHUT_WR);  // the line never ends
    std::atomic<bool> closed{false};
    std::string answer;
    // recv blocks until the holder closes the connection, which needs the loop running on this
    // thread, so the reading is done on another one.
    std::thread reader([&] {
      char chunk[16];
      ssize_t n;
      while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
      closed = true;
    });
    EXPECT_TRUE(run_loop_until(closed, 3s)) << "the holder must close the connection";
    // Wakes the reader out of recv when the holder failed to close; without it join() would hang
    // the test instead of reporting the failure.
    if (!closed) ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
    EXPECT_EQ(answer, "");
  }
  EXPECT_EQ(shown, 0);
}

TEST(SingleInstanceTest, ASilentClientNeitherBlocksTheLoopNorTheNextClient) {
  const std::string name = unique_name("silent");
  SingleInstanceGuard guard = acquire_or_fail(name);
  std::atomic<int> shown{0};
  guard.watch([&] { ++shown; });

  const int silent = connect_raw(name);
  ASSERT_GE(silent, 0);
  // Another client that sends half a line and stops.
  const int partial = connect_raw(name);
  ASSERT_GE(partial, 0);
  ASSERT_EQ(::send(partial, "sh", 2, MSG_NOSIGNAL), 2);

  std::atomic<bool> answered{false};
  Result<void> result = Error("not asked");
  const auto started = Clock::now();
  std::thread second([&] {
    result = ask_running_instance_to_show(name, 3000ms);
    answered = true;
  });
  EXPECT_TRUE(run_loop_until(answered, 5s));
  second.join();
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().full_text());
  // Well under the 3000ms the asker may wait, so a holder that served its clients strictly in
  // turn, waiting for each silent one, would be caught.
  EXPECT_LT(Clock::now() - started, 900ms) << "the good client waited for the silent ones";
  EXPECT_EQ(shown, 1);

  // The silent connections are dropped after a while.
  std::atomic<bool> dropped{false};
  bool silent_ended_cleanly = false;
  bool partial_ended_cleanly = false;
  std::thread waiter([&] {
    char byte;
    // recv returns 0 for an orderly close and -1 for an error such as a reset, so this also checks
    // how the connection was ended.
    silent_ended_cleanly = ::recv(silent, &byte, 1, 0) == 0;
    partial_ended_cleanly = ::recv(partial, &byte, 1, 0) == 0;
    dropped = true;
  });
  EXPECT_TRUE(run_loop_until(dropped, 5s));
  // Unblocks the waiter if the holder never dropped the clients, so that join() can return.
  if (!dropped) {
    ::shutdown(silent, SHUT_RDWR);
    ::shutdown(partial, SHUT_RDWR);
  }
  waiter.join();
  EXPECT_TRUE(silent_ended_cleanly);
  EXPECT_TRUE(partial_ended_cleanly);
  ::close(silent);
  ::close(partial);
  // Still one: dropping the half-sent "sh" must not count as a request.
  EXPECT_EQ(shown, 1);
}

TEST(SingleInstanceTest, ARequestQueuedBeforeWatchingIsServedOnceWatched) {
  const std::string name = unique_name("early");
  SingleInstanceGuard guard = acquire_or_fail(name);
  std::atomic<bool> answered{false};
  Result<void> result = Error("not asked");
  std::thread second([&] {
    result = ask_running_instance_to_show(name, 3000ms);
    answered = true;
  });
  // The asker can already connect and send, since the kernel queues connections on a listening
  // socket until they are accepted.
  std::this_thread::sleep_for(200ms);  // the holder is still starting up
  std::atomic<int> shown{0};
  guard.watch([&] { ++shown; });
  EXPECT_TRUE(run_loop_until(answered, 5s));
  second.join();
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().full_text());
  EXPECT_EQ(shown, 1);
}

TEST(SingleInstanceTest, AHolderThatNeverAnswersTimesTheAskerOut) {
  const std::string name = unique_name("mute");
  // The name is held, so connecting works, but with no watch() nobody reads the request.
  SingleInstanceGuard guard = acquire_or_fail(name);  // never watched
  const auto started = Clock::now();
  const auto result = ask_running_instance_to_show(name, 300ms);
  const auto took = Clock::now() - started;
  EXPECT_FALSE(result.ok());
  // The lower bound shows that the limit was really waited out, and not that the connection was
  // refused at once. It sits a little below 300ms to allow for timer differences.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2000ms);
}

TEST(SingleInstanceTest, ReleasingAWatchedGuardStopsAnswering) {
  const std::string name = unique_name("release");
  {
    SingleInstanceGuard guard = acquire_or_fail(name);
    guard.watch([] { ADD_FAILURE() << "shown after release"; });
    const int pending = connect_raw(name);  // accepted or not, it must not outlive the guard's callbacks
    ASSERT_GE(pending, 0);
    // Gives the loop a chance to accept the pending client while the guard is still alive.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    ::send(pending, "show\n", 5, MSG_NOSIGNAL);
    ::close(pending);
  }
  // Nothing of the old guard may fire now.
  for (int i = 0; i < 50; ++i) {
    // Runs the loop after the guard is gone, so a source left behind would fire and reach the
    // ADD_FAILURE callback.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(ask_running_instance_to_show(name, 200ms).ok());
  // The name can be taken again, even though a client was connected when the old guard went.
  SingleInstanceGuard again = acquire_or_fail(name);
}

}  // namespace
}  // namespace quillbox
