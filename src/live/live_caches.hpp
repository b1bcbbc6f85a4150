#pragma once

#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// What the relay remembers from the Korvane Live service, per connection. This build has no
// client for the service, so nothing is ever put here; a cached credential would be used as is.
class LiveCaches {
 public:
  // The connection's unexpired Live credential.
  std::optional<std::string> credential(std::string_view connection, Instant now) const;

 private:
  struct Credential {
    std::string credential;
    Instant expires;
  };

  mutable BriefMutex mutex_;
  KeyedMap<std::string, Credential> credentials_;
};

}  // namespace korvane
