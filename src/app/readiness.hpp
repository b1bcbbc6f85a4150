#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"
#include "util/brief_mutex.hpp"

#include <memory>
#include <optional>

namespace korvane {

// A check of the store costs a write: it runs at most once a second, and the checks in between are
// given its result.
inline constexpr std::chrono::seconds readiness_probe_interval{1};

// The last check of the store: when it began and, once it ended, whether the store could write.
class LastReadiness {
 public:
  // The result of a check begun within the interval, or none, and then the caller checks: it is
  // the last check from now on.
  std::optional<bool> recent_or_begin(Instant now);
  // Whether the store could write, when that differs from the check before (or, for the first
  // check, when it could not).
  std::optional<bool> record(bool ready);

 private:
  BriefMutex mutex_;
  std::optional<Instant> began_;
  std::optional<bool> ready_;
};

// GET /readyz on the admin listener: 200 "ready", 503 "draining" once the relay drains, or 503
// "the store cannot write". What the store said is logged when readiness changes, never shown.
http::net::awaitable<http::Response> handle_readiness(std::shared_ptr<const RelayState> state,
                                                     std::shared_ptr<LastReadiness> last);

}  // namespace korvane
