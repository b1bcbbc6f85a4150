#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace korvane {

// How deep the relay lets JSON nest; tool schemas nest deeper than the library's default.
inline constexpr std::size_t json_max_depth = 128;

// Parses one JSON document (strict syntax, valid UTF-8) into `storage`. On failure `error` is set
// and the result is null.
boost::json::value parse_json(std::string_view text, boost::system::error_code& error,
                              boost::json::storage_ptr storage = {});

// Storage for one message that is parsed, read and dropped: a single growing buffer instead of an
// allocation per key, string and container. Values copied out of it keep it alive.
boost::json::storage_ptr message_storage();

}  // namespace korvane
