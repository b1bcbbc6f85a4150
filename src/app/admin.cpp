/*
 * Answers liveness, readiness and metrics requests through a router kept apart from the public
 * one. The liveness answer is fixed and touches no store, while readiness goes through a shared
 * record of the last check. A metrics request first awaits the client counts, then gathers the
 * public router's counters, the relay's metrics and the process figures into one page.
 */
#include "app/admin.hpp"

#include "app/process_metrics.hpp"
#include "app/readiness.hpp"
#include "oauth/redirect_policy.hpp"

namespace korvane {
namespace {

using http::Status;

http::net::awaitable<http::Response> metrics_page(std::shared_ptr<const RelayState> state,
                                                  std::shared_ptr<const http::Router> public_router,
                                                  WallTime started) {
  // Awaited before the page is begun, so the rest is gathered without another suspension.
  const auto families = co_await state->backend->clients_by_family();
  Exposition page;
  public_router->write_metrics(page);
  state->metrics->write(page);
  page.family("korvane_relay_device_links", "Device links open.", "gauge");
  page.sample("korvane_relay_device_links", {}, static_cast<std::uint64_t>(state->live->links.size()));
  page.family("korvane_relay_registered_clients", "Registered clients, by family.", "gauge");
  for (const auto& [family, count] : families) {
    page.sample("korvane_relay_registered_clients", {{"family", family_name(family)}},
                static_cast<std::uint64_t>(count));
  }
  write_process_metrics(page, started);
  http::Response response = http::text_response(Status::ok, page.text());
  // Replaces whatever type text_response gave with the one for metrics pages.
  response.headers.set(http::bhttp::field::content_type, Exposition::content_type);
  co_return response;
}

}  // namespace

std::shared_ptr<const http::Router> build_admin_router(std::shared_ptr<const RelayState> state,
                                                       std::shared_ptr<const http::Router> public_router) {
  auto router = std::make_shared<http::Router>();
  // Read once and copied into the metrics handler, so repeated requests report the same start
  // time.
  const WallTime started = state->clock->wall_now();
  router->add("/healthz", http::Verb::get, http::BodyUse::ignore,
              [](http::Request) -> http::net::awaitable<http::Response> {
                co_return http::text_response(Status::ok, "ok");
              });
  // The record is made once, with the handler, so separate requests share the last result.
  router->add("/readyz", http::Verb::get, http::BodyUse::ignore,
              [state, last = std::make_shared<LastReadiness>()](http::Request) { return handle_readiness(state, last); });
  router->add("/metrics", http::Verb::get, http::BodyUse::ignore, [state, public_router, started](http::Request) {
    return metrics_page(state, public_router, started);
  });
  for (const std::string_view path : {"/healthz", "/readyz", "/metrics"}) router->never_cache(path);
  return router;
}

}  // namespace korvane
