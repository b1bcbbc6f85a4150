/*
 * Provides the TCP sockets the relay accepts connections on. One path adopts a descriptor
 * inherited from a service manager, after checking the environment and asking the kernel what the
 * descriptor is; the other resolves "host:port" text and binds it. An empty optional from the
 * first path is no failure: it tells the caller to bind an address itself. Failures on both paths
 * come back as a StartupError holding printable diagnostic text.
 */
#include "app/listener.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// The code must be an errno value, so callers check the error's category first. Codes not listed
// share the default kind, and the number printed beside it still tells them apart.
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

// The limit of five digits keeps std::stoul from overflowing, since its largest input is 99999.
// "65535" passes, "65536" does not, and "0" passes, which lets the system choose the port.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(text)) <= 65535;
}

// Where a service manager puts the first socket it hands over.
constexpr int first_handed_over_descriptor = 3;

Result<net::ip::tcp, StartupError> listening_tcp_protocol(int descriptor) {
  int listening = 0;
  socklen_t listening_size = sizeof listening;
  int type = 0;
  socklen_t type_size = sizeof type;
  sockaddr_storage address{};
  socklen_t address_size = sizeof address;
  // These calls fail for a closed descriptor or an ordinary file, so one failure is enough to know
  // that no socket was handed over.
  const bool is_socket = ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_size) == 0 &&
                         ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 &&
                         ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &address_size) == 0;
  if (!is_socket) {
    return custom_error("InvalidInput", "descriptor 3, which the service manager handed over, is not a socket");
  }
  // SO_ACCEPTCONN is nonzero only once listen() has been called. The family check also turns away
  // a listening Unix-domain stream socket, which passes the first two tests.
  if (listening == 0 || type != SOCK_STREAM || (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
    return custom_error("InvalidInput",
                        "the socket the service manager handed over is not a listening TCP socket");
  }
  return address.ss_family == AF_INET ? tcp::v4() : tcp::v6();
}

}  // namespace

Result<std::optional<tcp::acceptor>, StartupError> handed_over_listener(net::io_context& runtime,
                                                                        const EnvLookup& env) {
  const auto listen_pid = env("LISTEN_PID");
  // Variables inherited from a parent carry the parent's process id. They are then ignored and
  // left in place, and descriptor 3 is not touched.
  if (!listen_pid || *listen_pid != std::to_string(::getpid())) return std::optional<tcp::acceptor>{};
  const auto listen_fds = env("LISTEN_FDS").value_or("0");
  // Handed over to this process alone: a program it starts must not take them for its own.
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
  if (listen_fds == "0") return std::optional<tcp::acceptor>{};
  if (listen_fds != "1") {
    return custom_error("InvalidInput", "the service manager handed over " + listen_fds +
                                            " sockets (LISTEN_FDS); the relay takes one, for its public listener");
  }
  auto protocol = listening_tcp_protocol(first_handed_over_descriptor);
  if (!protocol.ok()) return protocol.error();
  ::fcntl(first_handed_over_descriptor, F_SETFD, FD_CLOEXEC);
  boost::system::error_code error;
  tcp::acceptor acceptor(runtime);
  // From here the acceptor owns the descriptor and closes it when destroyed. The protocol must
  // match the socket's real family, which is why it was read from the socket.
  acceptor.assign(protocol.value(), first_handed_over_descriptor, error);
  if (error) return StartupError{io_error_diagnostic(error)};
  return std::optional<tcp::acceptor>{std::move(acceptor)};
}

std::string io_error_diagnostic(const boost::system::error_code& error) {
  // Only in the system category is the value an errno. Resolver failures such as an unknown host
  // have their own category and numbering, so they are shown by message alone.
  if (error.category() == boost::system::system_category()) {
    return "Os { code: " + std::to_string(error.value()) + ", kind: " + std::string(error_kind(error.value())) +
           ", message: " + quote_for_diagnostic(error.message()) + " }";
  }
  return custom_error("Uncategorized", error.message()).diagnostic;
}

Result<tcp::acceptor, StartupError> open_listener(net::io_context& runtime, std::string_view bind_text) {
  // The last colon separates the port, so "[::1]:8791" gives "[::1]" and "8791". The brackets then
  // come off, because the resolver expects a bare "::1".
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

  // Each address gets a fresh acceptor, and a failed one closes its socket on leaving the loop
  // body. A step runs only if those before it succeeded, so the error kept is that of the first
  // failing step.
  for (const auto& address : addresses) {
    tcp::acceptor acceptor(runtime);
    acceptor.open(address.endpoint().protocol(), error);
    // Must precede bind: it lets a restarted relay take its port again while old connections
    // linger in TIME_WAIT.
    if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(address.endpoint(), error);
    if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
    if (!error) return acceptor;
  }
  return StartupError{io_error_diagnostic(error)};
}

}  // namespace korvane
