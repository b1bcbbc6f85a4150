/*
 * Runs two looping coroutines on one executor, each pacing itself with its own timer. Both hold a
 * shared pointer to the object, so it lives until they have ended. They share a stop flag that
 * they check around their waits, and a count of running tasks; neither is locked.
 */
#include "app/background.hpp"

#include "http/types.hpp"
#include "util/log.hpp"
#include "util/task_failure.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>

namespace korvane {
namespace {

namespace net = boost::asio;

// Longer periods are as good as never, and would overflow the timer.
constexpr std::chrono::seconds longest_flush_period{100LL * 365 * 24 * 3600};
// Retention is counted in days: an hourly sweep keeps every record within an hour of its time.
constexpr std::chrono::seconds stale_record_sweep_period{3600};

}  // namespace

BackgroundTasks::BackgroundTasks(std::shared_ptr<const RelayState> state, net::any_io_executor executor)
    : state_(std::move(state)), flush_timer_(executor), sweep_timer_(std::move(executor)) {}

std::shared_ptr<BackgroundTasks> BackgroundTasks::start(std::shared_ptr<const RelayState> state,
                                                        net::any_io_executor executor, std::chrono::seconds period,
                                                        Retention retention) {
  // The object must already be owned by a shared pointer here, since spawn() calls
  // shared_from_this(), which a constructor could not do.
  auto tasks = std::make_shared<BackgroundTasks>(std::move(state), std::move(executor));
  tasks->spawn(flush_periodically(tasks, std::min(period, longest_flush_period)), "the usage flush");
  tasks->spawn(drop_stale_periodically(tasks, retention), "the sweep of stale records");
  return tasks;
}

void BackgroundTasks::spawn(net::awaitable<void> task, const char* name) {
  // Counted before the launch, so running() is true as soon as start() returns. The completion
  // handler takes it back whether the task returned or threw.
  ++running_;
  net::co_spawn(flush_timer_.get_executor(), std::move(task),
                [self = shared_from_this(), failed = LogTaskFailure{name}](std::exception_ptr failure) {
                  --self->running_;
                  if (failure) failed(failure);
                });
}

// Cancelling wakes a task that is waiting; one busy with the back end finishes that call first and
// then sees the flag. This does not wait for either, which is what running() is for.
void BackgroundTasks::stop() {
  stopping_ = true;
  flush_timer_.cancel();
  sweep_timer_.cancel();
}

net::awaitable<void> BackgroundTasks::flush_periodically(std::shared_ptr<BackgroundTasks> self,
                                                         std::chrono::seconds period) {
  auto next_tick = std::chrono::steady_clock::now();
  while (!self->stopping_) {
    self->flush_timer_.expires_at(next_tick);
    co_await self->flush_timer_.async_wait(http::as_result);
    // A cancelled wait also resumes here, so the flag decides. Usage counted since the last tick
    // is not flushed by this task on stopping.
    if (self->stopping_) co_return;
    co_await self->state_->backend->add_usage(self->state_->live->usage.take_rows());
    // Steps from the planned tick, not from now: with a 10 s period and a first flush of 25 s, the
    // ticks for 10 and 20 fire at once and the one for 30 waits.
    next_tick += period;
  }
}

net::awaitable<void> BackgroundTasks::drop_stale_periodically(std::shared_ptr<BackgroundTasks> self,
                                                              Retention retention) {
  while (!self->stopping_) {
    try {
      co_await self->state_->backend->drop_stale(retention);
    } catch (const StoreUnavailable& failure) {
      // Only an unavailable store is retried; another exception ends this task and reaches the
      // handler in spawn().
      log_line("stale records were not dropped: ", outside(failure.what()), "; trying again in an hour");
    }
    // Stopped while it swept: the timer's cancellation came before the wait.
    if (self->stopping_) co_return;
    // Counted from the end of the sweep, so one that takes 5 minutes puts the next start 65
    // minutes after its own.
    self->sweep_timer_.expires_after(stale_record_sweep_period);
    co_await self->sweep_timer_.async_wait(http::as_result);
  }
}

}  // namespace korvane
