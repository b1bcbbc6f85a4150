#include "http/runtimes.hpp"

#include <algorithm>

namespace korvane::http {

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
  for (std::size_t i = 1; i < runtimes_.size(); ++i) others.emplace_back([this, i] { runtimes_[i]->run(); });
  runtimes_.front()->run();
}

void Runtimes::stop() {
  for (auto& runtime : runtimes_) runtime->stop();
}

}  // namespace korvane::http
