#pragma once

#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace korvane {

// A client's last use orders evictions only, and anyone may open a registered client's consent
// page: its use is written at most this often.
inline constexpr std::chrono::seconds client_use_write_interval{60};

// When each client's (or device's) use was last written. Safe to use from every thread at once.
class ClientUseWrites {
 public:
  explicit ClientUseWrites(std::chrono::seconds interval = client_use_write_interval) : interval_(interval) {}

  // Whether the client's use at `now` is to be written, noting it as written if so.
  bool due(std::string_view client_id, Instant now);

 private:
  std::chrono::seconds interval_;
  BriefMutex mutex_;
  KeyedMap<std::string, Instant> written_;
};

}  // namespace korvane
