#pragma once

#include "util/json_reader.hpp"

#include <boost/json/value.hpp>

#include <string_view>

namespace korvane::testing {

// JSON that a test writes by hand; a typo shows up as a null value.
inline boost::json::value parse(std::string_view text) {
  boost::system::error_code error;
  return parse_json(text, error);
}

}  // namespace korvane::testing
