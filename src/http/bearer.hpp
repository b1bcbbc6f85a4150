#pragma once

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>

namespace korvane {

// The token of an "Authorization: Bearer …" header: the value must be visible ASCII (tabs
// allowed) and begin with "Bearer " exactly; the rest, trimmed, is the token (possibly empty).
std::optional<std::string> bearer(const boost::beast::http::fields& headers);

}  // namespace korvane
