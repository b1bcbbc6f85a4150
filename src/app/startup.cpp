#include "app/startup.hpp"

#include "app/background.hpp"
#include "app/listener.hpp"
#include "app/routes.hpp"
#include "http/server.hpp"
#include "store/relay_state.hpp"
#include "store/sqlite/sqlite_backend.hpp"
#include "util/log.hpp"
#include "util/task_failure.hpp"

#include <boost/asio/co_spawn.hpp>

namespace korvane {
namespace {

// The configured address (whose port the listener has checked), with the port the system chose
// when port 0 was asked for.
std::string bound_address(std::string_view bind, unsigned short port) {
  const auto colon = bind.rfind(':');
  if (std::stoul(std::string(bind.substr(colon + 1))) != 0) return std::string(bind);
  return std::string(bind.substr(0, colon + 1)) + std::to_string(port);
}

}  // namespace

StartupError run_relay(http::Runtimes& runtimes) {
  auto configured = read_config(read_env);
  if (!configured.ok()) return configured.error();
  Config& config = configured.value();

  RelayState state = memory(config.base_url);
  if (config.connect_url) state.connect_url = *config.connect_url;
  if (config.live_url) state.live_url = *config.live_url;
  state.extra_hosts = std::make_shared<const std::vector<HostPattern>>(std::move(config.extra_hosts.patterns));

  if (config.sqlite_path) {
    auto backend = open_sqlite_backend(*config.sqlite_path, state.clock);
    if (!backend.ok()) return backend.error();
    state.backend = std::move(backend).value();
    log_line("sqlite store: ", outside(*config.sqlite_path), " (state is kept across restarts)");
  } else {
    log_line("memory mode: state is lost on restart, single instance only");
  }
  for (const std::string& warning : config.extra_hosts.warnings) log_line(warning);
  log_line("extra redirect hosts: ", describe_extra_hosts(*state.extra_hosts));

  spawn_background(state, runtimes.first().get_executor(), config.flush_period);
  auto router = build_router(state);
  auto listener = open_listener(runtimes.first(), config.bind);
  if (!listener.ok()) return listener.error();
  boost::asio::ip::tcp::acceptor& acceptor = listener.value();
  log_line("listening on http://", outside(bound_address(config.bind, acceptor.local_endpoint().port())),
           "; MCP clients: /mcp, Korvane devices: /device (put a TLS-terminating reverse proxy in front; "
           "see infra/relay/README.md)");

  boost::asio::co_spawn(runtimes.first(),
                        http::accept_connections(std::move(acceptor), std::move(router), http::ServerLimits{}, runtimes),
                        LogTaskFailure{"accepting connections"});
  runtimes.run();
  return StartupError{quote_for_diagnostic("the server stopped serving")};
}

}  // namespace korvane
