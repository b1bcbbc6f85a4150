#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace korvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using Status = bhttp::status;
using Verb = bhttp::verb;

// Completion token for awaited operations that report failure as a value, not an exception.
inline constexpr auto as_result = net::as_tuple(net::use_awaitable);

}  // namespace korvane::http
