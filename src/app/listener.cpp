/*
 * Turns a bind text into a listening socket: the port is checked, the host resolved, and the
 * addresses tried in order until one listens. Failures, whether found here or given by the system,
 * become one style of diagnostic text for the startup error.
 */
#include "app/listener.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>

namespace korvane {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

std::string_view error_kind(int code) {
  switch (code) {
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EINVAL: return "InvalidInput";
    default: return "Uncategorized";
  }
}

StartupError custom_error(std::string_view kind, std::string_view message) {
  return StartupError{"Custom { kind: " + std::string(kind) + ", error: " + quote_for_diagnostic(message) +
                      " }"};
}

// At most five digits reach the conversion, so it cannot overflow: "65535" and "00080" pass,
// "65536" and "000080" do not.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(text)) <= 65535;
}

}  // namespace

std::string io_error_diagnostic(const boost::system::error_code& error) {
  // Only system errors carry errno values; a resolver error such as an unknown host has its own
  // category and numbers, so its code is left out.
  if (error.category() == boost::system::system_category()) {
    return "Os { code: " + std::to_string(error.value()) + ", kind: " + std::string(error_kind(error.value())) +
           ", message: " + quote_for_diagnostic(error.message()) + " }";
  }
  return custom_error("Uncategorized", error.message()).diagnostic;
}

Result<tcp::acceptor, StartupError> open_listener(net::io_context& runtime, std::string_view bind_text) {
  // The last colon is the separator, so "[::1]:8080" gives host "[::1]" and port "8080"; the
  // brackets are removed below to leave the bare address for the resolver.
  const auto colon = bind_text.rfind(':');
  if (colon == std::string_view::npos || !is_port(bind_text.substr(colon + 1))) {
    return custom_error("InvalidInput", "invalid socket address");
  }
  std::string_view host = bind_text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  tcp::resolver resolver(runtime);
  boost::system::error_code error;
  const auto addresses = resolver.resolve(host, bind_text.substr(colon + 1),
                                          tcp::resolver::numeric_service, error);
  if (error) return StartupError{io_error_diagnostic(error)};
  if (addresses.empty()) return custom_error("InvalidInput", "could not resolve to any address");

  for (const auto& address : addresses) {
    // Made anew for each address, so a failed attempt closes its socket before the next.
    tcp::acceptor acceptor(runtime);
    acceptor.open(address.endpoint().protocol(), error);
    // Lets a restarted relay bind while connections of the previous run linger in the system.
    if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(address.endpoint(), error);
    if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
    if (!error) return acceptor;
  }
  return StartupError{io_error_diagnostic(error)};
}

}  // namespace korvane
