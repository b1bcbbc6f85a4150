#pragma once

#include "config/config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string_view>

namespace korvane {

// Resolves "host:port" (a host name may give several addresses) and listens on the first
// address that binds; otherwise the error of the last attempt.
Result<boost::asio::ip::tcp::acceptor, StartupError> open_listener(boost::asio::io_context& runtime,
                                                                   std::string_view bind_text);

// The listening socket a service manager handed over to this process (socket activation: LISTEN_PID
// names this process and LISTEN_FDS is 1, the socket being descriptor 3), or none when there is
// none for this process; an error when what was handed over is not one listening TCP socket.
Result<std::optional<boost::asio::ip::tcp::acceptor>, StartupError> handed_over_listener(
    boost::asio::io_context& runtime, const EnvLookup& env);

// An operating-system error with its code, kind and description.
std::string io_error_diagnostic(const boost::system::error_code& error);

}  // namespace korvane
