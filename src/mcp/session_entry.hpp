#pragma once

#include "util/clock.hpp"

#include <string>

namespace korvane {

// One hosted-client session of an account: the connection that last used it, and when.
struct SessionEntry {
  std::string connection;
  Instant last_seen;
};

}  // namespace korvane
