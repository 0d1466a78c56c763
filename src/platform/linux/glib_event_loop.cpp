#include "linux/glib_event_loop.hpp"

#include <algorithm>

namespace quillbox {
namespace {

struct Posted {
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->alive->load()) posted->task();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

GlibEventLoop::GlibEventLoop()
    : alive_(std::make_shared<std::atomic<bool>>(true)), loop_(g_main_loop_new(nullptr, FALSE)) {}

GlibEventLoop::~GlibEventLoop() {
  alive_->store(false);
  g_main_loop_unref(loop_);
}

void GlibEventLoop::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{alive_, std::move(task)}, delete_posted);
}

void GlibEventLoop::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  const auto interval = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
  g_timeout_add_full(G_PRIORITY_DEFAULT, interval, run_posted, new Posted{alive_, std::move(task)}, delete_posted);
}

void GlibEventLoop::run() { g_main_loop_run(loop_); }

void GlibEventLoop::quit() { g_main_loop_quit(loop_); }

}  // namespace quillbox
