/*
 * Answers readiness requests from a shared record of the last store check, so that frequent
 * requests do not each cost a write. A request either reuses the recorded result or claims the
 * next check, awaits the store and records the outcome, logging only a change.
 */
#include "app/readiness.hpp"

#include "util/log.hpp"

#include <mutex>

namespace korvane {
namespace {

http::Response answer(bool ready) {
  if (ready) return http::text_response(http::Status::ok, "ready");
  return http::text_response(http::Status::service_unavailable, "the store cannot write");
}

}  // namespace

std::optional<bool> LastReadiness::recent_or_begin(Instant now) {
  const std::lock_guard lock(mutex_);
  // Until a first result is recorded, every caller checks. Later, callers arriving during a check
  // get the result before it, since the start time is already renewed.
  if (began_ && ready_ && now - *began_ < readiness_probe_interval) return ready_;
  began_ = now;
  return std::nullopt;
}

std::optional<bool> LastReadiness::record(bool ready) {
  const std::lock_guard lock(mutex_);
  // A relay is taken to be ready until a check says otherwise.
  const bool changed = ready_.value_or(true) != ready;
  ready_ = ready;
  return changed ? std::optional(ready) : std::nullopt;
}

http::net::awaitable<http::Response> handle_readiness(std::shared_ptr<const RelayState> state,
                                                     std::shared_ptr<LastReadiness> last) {
  if (state->live->lifecycle.draining()) co_return http::text_response(http::Status::service_unavailable, "draining");
  if (const auto recent = last->recent_or_begin(state->clock->now())) co_return answer(*recent);
  const auto reason = co_await state->backend->unready_reason();
  if (const auto changed = last->record(!reason)) {
    if (*changed) {
      log_line("ready: the store writes");
    } else {
      // A change to false means the reason is present, so it can be dereferenced.
      log_line("not ready: ", outside(*reason));
    }
  }
  co_return answer(!reason);
}

}  // namespace korvane
