#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// A modern request as the device, which speaks the 2025 revision, receives it: without the keys
// the newer revision reserves in "params"."_meta", and without "_meta" when nothing else was in
// it. Every other member keeps its value and its place.
boost::json::value request_for_device(boost::json::value message);

// The relay's answer to "server/discover" from the device's "initialize" result: the one revision
// it serves, the capabilities it can carry (no change notices, subscriptions or tasks: it does
// not stream), the instructions, and the server's name under "_meta".
boost::json::object discover_result(const boost::json::object& initialize_result);

// A reply to a modern request, whoever gave it, in the shape the revision gives results: with
// "resultType", cache hints on list and read results and the server's name under "_meta"; the
// retired "resource not found" code becomes "invalid params". A device result that claims a
// type other than a complete one is not passed on. `server_info` may be null.
boost::json::value reply_for_modern_client(boost::json::value reply, std::string_view method,
                                           const boost::json::value* server_info);

// `reply_for_modern_client` worked on the device's text, whose bytes it keeps: the members it adds
// are written into it where the document would have them. Nothing when the reply needs the
// document (an error, a result that already has one of the members added, a key written twice):
// parse it then. `server_info` is the server's name as JSON text, empty when it has none.
std::optional<std::string> reply_text_for_modern_client(std::string_view text, std::string_view method,
                                                        std::string_view server_info);

// The "serverInfo" of an "initialize" result, or null.
const boost::json::value* server_info_of(const boost::json::object& initialize_result);

}  // namespace korvane
