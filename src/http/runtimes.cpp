#include "http/runtimes.hpp"

#include "util/log_batch.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace korvane::http {
namespace {

// Posted from the runtime's own thread, the flush needs no wake-up and runs after the handlers
// already queued, so the lines of one turn of the loop go out in one write.
class FlushAfterQueuedHandlers final : public LogFlushScheduler {
 public:
  explicit FlushAfterQueuedHandlers(boost::asio::io_context& runtime) : runtime_(runtime) {}
  void schedule_flush() override { boost::asio::post(runtime_, flush_log_batch); }

 private:
  boost::asio::io_context& runtime_;
};

void run_batching_log_lines(boost::asio::io_context& runtime) {
  FlushAfterQueuedHandlers scheduler(runtime);
  const BatchedLogLines batched(scheduler);
  runtime.run();
}

}  // namespace

bool same_runtime(const boost::asio::any_io_executor& one, const boost::asio::any_io_executor& other) {
  return &boost::asio::query(one, boost::asio::execution::context) ==
         &boost::asio::query(other, boost::asio::execution::context);
}

Runtimes::Runtimes(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    runtimes_.push_back(std::make_unique<Runtime>());
    keep_running_.push_back(boost::asio::make_work_guard(*runtimes_.back()));
  }
}

Runtimes::~Runtimes() {
  stop();
  keep_running_.clear();
  for (auto& runtime : runtimes_) runtime->shutdown();
  for (auto& runtime : runtimes_) runtime->destroy();
}

boost::asio::io_context& Runtimes::next() {
  return *runtimes_[turn_.fetch_add(1, std::memory_order_relaxed) % runtimes_.size()];
}

void Runtimes::run() {
  std::vector<std::jthread> others;
  for (std::size_t i = 1; i < runtimes_.size(); ++i) {
    others.emplace_back([this, i] { run_batching_log_lines(*runtimes_[i]); });
  }
  run_batching_log_lines(*runtimes_.front());
}

void Runtimes::stop() {
  for (auto& runtime : runtimes_) runtime->stop();
}

}  // namespace korvane::http
