#pragma once

#include "config/config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace korvane {

// Resolves "host:port" (a host name may give several addresses) and listens on the first
// address that binds; otherwise the error of the last attempt.
Result<boost::asio::ip::tcp::acceptor, StartupError> open_listener(boost::asio::io_context& runtime,
                                                                   std::string_view bind_text);

// An operating-system error with its code, kind and description.
std::string io_error_diagnostic(const boost::system::error_code& error);

}  // namespace korvane
