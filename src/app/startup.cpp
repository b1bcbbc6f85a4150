#include "app/startup.hpp"

#include "app/admin.hpp"
#include "app/background.hpp"
#include "app/cluster.hpp"
#include "app/drain.hpp"
#include "app/listener.hpp"
#include "app/routes.hpp"
#include "http/public_address.hpp"
#include "http/server.hpp"
#include "mcp/routing.hpp"
#include "live/relay_state.hpp"
#include "records/postgres/postgres_cluster.hpp"
#include "records/sqlite/sqlite_backend.hpp"
#include "util/log.hpp"
#include "util/task_failure.hpp"
#include "util/ulid.hpp"

#include <boost/asio/co_spawn.hpp>

#include <sstream>

namespace korvane {
namespace {

RelayExit refused(StartupError error) { return RelayExit{.status = 1, .refusal = std::move(error)}; }

// The configured address (whose port the listener has checked), with the port the system chose
// when port 0 was asked for.
std::string bound_address(std::string_view bind, unsigned short port) {
  const auto colon = bind.rfind(':');
  if (std::stoul(std::string(bind.substr(colon + 1))) != 0) return std::string(bind);
  return std::string(bind.substr(0, colon + 1)) + std::to_string(port);
}

// A listener and the address it is bound to, as its line shows it.
struct BoundListener {
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::string address;
};

// The admin listener shows the relay's inner workings and runs store writes on request: a public
// address, or every address at once, must be asked for.
std::optional<StartupError> public_admin_refusal(const BoundListener& admin, const Config& config) {
  const auto address = admin.acceptor->local_endpoint().address();
  if (config.admin_may_be_public || (!http::is_public_address(address) && !address.is_unspecified())) {
    return std::nullopt;
  }
  return StartupError{quote_for_diagnostic(
      "KORVANE_RELAY_ADMIN_BIND listens on " + address.to_string() +
      ", which is not a loopback or private address; bind the admin listener to one, or set "
      "KORVANE_RELAY_ADMIN_ALLOW_PUBLIC=1 to serve it there on purpose")};
}

Result<BoundListener, StartupError> bind_listener(boost::asio::io_context& runtime, std::string_view bind) {
  auto listener = open_listener(runtime, bind);
  if (!listener.ok()) return std::move(listener).error();
  const unsigned short port = listener.value().local_endpoint().port();
  return BoundListener{std::make_shared<boost::asio::ip::tcp::acceptor>(std::move(listener).value()),
                       bound_address(bind, port)};
}

// The public listener: the socket the service manager handed over, or one bound to the configured
// address.
Result<BoundListener, StartupError> public_listener(boost::asio::io_context& runtime, std::string_view bind) {
  auto handed_over = handed_over_listener(runtime, read_env);
  if (!handed_over.ok()) return std::move(handed_over).error();
  if (!handed_over.value()) return bind_listener(runtime, bind);
  auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(std::move(*handed_over.value()));
  const auto endpoint = acceptor->local_endpoint();
  std::ostringstream address;
  address << endpoint;  // "[::1]:8791" for IPv6, as the listening line shows an address
  return BoundListener{std::move(acceptor), address.str()};
}

void serve(BoundListener listener, std::shared_ptr<const http::Router> router, http::Runtimes& runtimes,
           std::shared_ptr<http::Serving> serving, std::string_view task) {
  boost::asio::co_spawn(runtimes.first(),
                        http::accept_connections(std::move(listener.acceptor), std::move(router), http::ServerLimits{},
                                                 runtimes, std::move(serving)),
                        LogTaskFailure{task});
}

// The listener where the other relays of this address reach this one, and how they reach it.
struct HopListener {
  BoundListener listener;
  std::string url;
  std::string relay_id;
};

// Opens the records the configuration names, and says where they are.
std::optional<StartupError> open_records(RelayState& state, const Config& config,
                                         const std::optional<HopListener>& hop) {
  if (config.cluster) {
    if (auto refused = join_address(state, *config.cluster, hop->relay_id, hop->url)) return refused;
    log_line("postgresql store: ", outside(postgres_target_for_log(config.cluster->postgres_uri)),
             " (records shared by every relay of this address)");
  } else if (config.sqlite_path) {
    auto backend = open_sqlite_backend(*config.sqlite_path, state.clock, store_operations(state.metrics));
    if (!backend.ok()) return backend.error();
    // The sessions of the relay before this one on the file go on.
    state.session_key = std::make_shared<const SessionKey>(backend.value()->session_key());
    state.backend = std::move(backend).value();
    log_line("sqlite store: ", outside(*config.sqlite_path), " (state is kept across restarts)");
  } else {
    log_line("memory mode: state is lost on restart, single instance only");
  }
  return std::nullopt;
}

}  // namespace

RelayExit run_relay(http::Runtimes& runtimes) {
  auto configured = read_config(read_env);
  if (!configured.ok()) return refused(configured.error());
  Config& config = configured.value();

  RelayState state = memory(config.base_url);
  state.extra_hosts = std::make_shared<const std::vector<HostPattern>>(std::move(config.extra_hosts.patterns));
  auto fetcher = http::MetadataFetcher::make(
      {.ca_file = config.document_ca_file, .allow_loopback = config.documents_from_loopback, .limits = {}});
  if (!fetcher.ok()) {
    return refused(StartupError{quote_for_diagnostic("KORVANE_RELAY_CIMD_CA_FILE: " + fetcher.error())});
  }
  state.metadata_fetcher = std::move(fetcher).value();

  // The hop listener is bound first: the other relays learn its address from the shared records.
  std::optional<HopListener> hop;
  if (config.cluster) {
    auto hop_listener = bind_listener(runtimes.first(), config.cluster->hop_bind);
    if (!hop_listener.ok()) return refused(hop_listener.error());
    std::string url = config.cluster->hop_url.value_or("http://" + hop_listener.value().address);
    hop.emplace(HopListener{std::move(hop_listener).value(), std::move(url), new_ulid()});
  }
  if (auto refusal = open_records(state, config, hop)) return refused(*refusal);
  // A relay alone on its file takes over from the one that drained before it: that one's devices link
  // again in a moment, and a call for one of them waits for it meanwhile.
  if (config.sqlite_path) state.live->lifecycle.expect_devices_back(state.clock->now() + device_move_wait);
  for (const std::string& warning : config.extra_hosts.warnings) log_line(warning);
  log_line("extra redirect hosts: ", describe_extra_hosts(*state.extra_hosts));

  const auto shared = std::make_shared<const RelayState>(std::move(state));
  const auto background = BackgroundTasks::start(shared, runtimes.first().get_executor(), config.flush_period,
                                                 Retention{config.device_retention, config.usage_retention});
  auto router = build_router(shared);
  // Every listener is bound before any line says so: the listening line means the relay serves.
  auto listener = public_listener(runtimes.first(), config.bind);
  if (!listener.ok()) return refused(listener.error());
  std::optional<BoundListener> admin;
  if (config.admin_bind) {
    auto admin_listener = bind_listener(runtimes.first(), *config.admin_bind);
    if (!admin_listener.ok()) return refused(admin_listener.error());
    if (auto refusal = public_admin_refusal(admin_listener.value(), config)) return refused(*refusal);
    admin.emplace(std::move(admin_listener).value());
  }
  log_line("listening on http://", outside(listener.value().address),
           "; MCP clients: /mcp, Korvane devices: /device (put a TLS-terminating reverse proxy in front; "
           "see infra/relay/README.md)");
  // The admin listener answers throughout a drain, which its /readyz reports.
  const auto admin_serving = std::make_shared<http::Serving>();
  if (admin) {
    log_line("admin listening on http://", outside(admin->address), " (/healthz, /readyz, /metrics)");
    serve(std::move(*admin), build_admin_router(shared, router), runtimes, admin_serving,
          "accepting admin connections");
  }
  const auto serving = std::make_shared<http::Serving>();
  if (hop) {
    log_line("hop listening on http://", outside(hop->listener.address), " (relay ", hop->relay_id,
             ", reached by other relays at ", outside(hop->url), ")");
    serve(std::move(hop->listener), build_hop_router(shared), runtimes, serving, "accepting hop connections");
  }
  serve(std::move(listener).value(), std::move(router), runtimes, serving, "accepting connections");
  // Records in memory have nothing to protect: a termination signal ends the process.
  const bool drains = config.sqlite_path || config.cluster;
  RelayExit exit{.status = 0, .refusal = std::nullopt};
  if (drains) {
    boost::asio::co_spawn(
        runtimes.first(),
        drain_on_termination_signal(DrainedRelay{shared, serving, admin_serving, background, config.drain_limit}),
        [&exit, &runtimes](std::exception_ptr failure, DrainEnd end) {
          if (failure) LogTaskFailure{"the drain"}(failure);
          exit.status = failure || end == DrainEnd::cut ? exit_status_after_cut_drain : 0;
          runtimes.stop();
        });
  }
  runtimes.run();
  return exit;
}

}  // namespace korvane
