#pragma once

#include <chrono>
#include <string>

namespace korvane::device_bridge {

// How one link to the relay, or one attempt at one, ended.
struct LinkEnd {
  bool linked = false;      // the WebSocket handshake succeeded
  int close_code = 0;       // the code of the relay's close frame; 0 when it sent none
  int refused_status = 0;   // the HTTP status that answered the handshake instead; 0 when none came
  std::string retry_after;  // that answer's Retry-After
  std::string cause;        // what to tell the user, e.g. "the relay answered 503"
};

// What the back-off has counted since the last link that worked.
struct BackoffCounts {
  int doublings = 0;      // how far the doubling delay has grown
  int quick_retries = 0;  // 502 and 503 answers in a row that were retried quickly
};

enum class Pace {
  relay_moving,  // the relay went away on purpose: reconnect at once
  quick_retry,   // a proxy said the relays are restarting: try again soon
  backoff,       // the doubling back-off
};

// When to make the next attempt: some moment from `shortest` to `longest` after the end.
struct ReconnectPlan {
  std::chrono::milliseconds shortest;
  std::chrono::milliseconds longest;
  Pace pace;
  BackoffCounts counts;  // the counts to go on with
};

ReconnectPlan plan_reconnect(const LinkEnd& end, BackoffCounts counts);

}  // namespace korvane::device_bridge
