#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace korvane {

// The one JSON serialiser of the relay: compact, object members in insertion order, and
// numbers that read as they were written (a double stays a floating-point literal in its
// shortest round-trip form, so 1.0 stays 1.0 and 0.1 stays 0.1).
std::string write_json(const boost::json::value& value);
void append_json(const boost::json::value& value, std::string& out);

}  // namespace korvane
