/*
 * Brings the relay up in order and then blocks serving it. The configuration is read first, the
 * in-memory state is built from it, and the background task and the router both receive that
 * state. A bad configuration or a listener that cannot open ends the start with its error before
 * anything is served.
 */
#include "relay/startup.hpp"

#include "http/server.hpp"
#include "relay/extra_hosts.hpp"
#include "relay/listener.hpp"
#include "relay/routes.hpp"
#include "relay/state.hpp"
#include "relay/usage.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace korvane {

StartupError run_relay(http::Runtimes& runtimes) {
  auto configured = read_config(read_env);
  if (auto* error = std::get_if<StartupError>(&configured)) return *error;
  // Refers into `configured`, which has to stay alive as long as `config` is used.
  const Config& config = std::get<Config>(configured);

  RelayState state = memory(config.base_url);
  // `memory` has already filled in the default addresses; a configured one replaces its default.
  if (config.connect_url) state.connect_url = *config.connect_url;
  if (config.live_url) state.live_url = *config.live_url;

  log_line("memory mode: state is lost on restart, single instance only");
  log_line("extra redirect hosts: ", describe_extra_hosts(extra_redirect_hosts()));

  spawn_background(state, runtimes.first().get_executor());
  auto router = build_router(state);
  auto listener = open_listener(runtimes.first(), config.bind);
  if (auto* error = std::get_if<StartupError>(&listener)) return *error;
  log_line("listening on http://", outside(config.bind),
           "; MCP clients: /mcp, Korvane devices: /device (put a TLS-terminating reverse proxy in front; "
           "see infra/relay/README.md)");

  boost::asio::co_spawn(runtimes.first(),
                        http::accept_connections(std::move(std::get<boost::asio::ip::tcp::acceptor>(listener)),
                                                 std::move(router), http::ServerLimits{}, runtimes),
                        boost::asio::detached);
  runtimes.run();
  return StartupError{quote_for_diagnostic("the server stopped serving")};
}

}  // namespace korvane
