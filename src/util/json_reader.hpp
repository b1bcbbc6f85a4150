#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace korvane {

// How deep the relay lets JSON nest; tool schemas nest deeper than the library's default.
inline constexpr std::size_t json_max_depth = 128;

// Parses one JSON document (strict syntax, valid UTF-8). On failure `error` is set and the
// result is null.
boost::json::value parse_json(std::string_view text, boost::system::error_code& error);

}  // namespace korvane
