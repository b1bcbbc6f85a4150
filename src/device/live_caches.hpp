#pragma once

#include "util/clock.hpp"

#include <boost/json/array.hpp>

#include <optional>
#include <string>

namespace korvane {

// A connection's credential for the Live service.
struct LiveCredential {
  std::string credential;
  Instant expires;
};

// The Live service's tool list for a connection, or the remembered absence of one.
struct LiveToolList {
  std::optional<boost::json::array> tools;
  Instant expires;
};

}  // namespace korvane
