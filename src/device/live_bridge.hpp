#pragma once

#include <boost/json/value.hpp>

namespace korvane {

// The answer to a request of a live-only connection, which reaches only the Live service. This
// relay holds no Live credential for any connection, so it cannot confirm one.
boost::json::value live_unconfirmed_reply(const boost::json::value& id);

}  // namespace korvane
