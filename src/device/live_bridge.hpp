#pragma once

#include <boost/json/value.hpp>

namespace korvane {

// The answer to a request of a web-only connection, which reaches only the Live service. This
// relay holds no Live credential for any connection, so it cannot confirm one.
boost::json::value web_reply(const boost::json::value& id);

}  // namespace korvane
