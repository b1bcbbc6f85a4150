/*
 * Maps paths and methods to handlers for the public listener and for the one other relays use.
 * Handlers that need the shared state capture it, so it lives as long as they do. Registration,
 * posted consent and token requests pass through a wrapper that awaits the real handler, sorts its
 * answer by status and counts the result before the response is returned.
 */
#include "app/routes.hpp"

#include "app/icons.hpp"
#include "device/device_endpoint.hpp"
#include "mcp/hop.hpp"
#include "mcp/pipeline.hpp"
#include "mcp/sessions.hpp"
#include "oauth/authorize.hpp"
#include "oauth/discovery.hpp"
#include "oauth/registration.hpp"
#include "oauth/token_endpoint.hpp"

namespace korvane {
namespace {

using http::BodyUse;
using http::Request;
using http::Status;
using http::Verb;

// Relies on the handler answering success with ok: another success status would fall to the
// default and count as refused.
RegistrationResult registration_result(Status status) {
  switch (status) {
    case Status::ok: return RegistrationResult::accepted;
    case Status::too_many_requests: return RegistrationResult::rate_limited;
    case Status::service_unavailable: return RegistrationResult::store_unavailable;
    default: return RegistrationResult::refused;
  }
}

// A posted consent is granted with a redirect to the client, and shown the form again when its
// code was not recognized.
AuthorizationResult authorization_result(Status status) {
  switch (status) {
    case Status::found: return AuthorizationResult::granted;
    case Status::ok: return AuthorizationResult::unrecognized_code;
    case Status::too_many_requests: return AuthorizationResult::rate_limited;
    case Status::service_unavailable: return AuthorizationResult::store_unavailable;
    default: return AuthorizationResult::refused;
  }
}

// Too many requests has no case of its own here, so that status would be counted as refused.
ExchangeResult exchange_result(Status status) {
  switch (status) {
    case Status::ok: return ExchangeResult::issued;
    case Status::service_unavailable: return ExchangeResult::store_unavailable;
    default: return ExchangeResult::refused;
  }
}

// The handler's answer, counted by the result its status shows.
template <typename Handle, typename Classify, typename Count>
http::net::awaitable<http::Response> answer_counted(Handle handle, Classify classify, Count count, Request request) {
  // If the handler throws, nothing is counted: classification needs a finished response.
  http::Response response = co_await handle(std::move(request));
  count(classify(response.status));
  co_return response;
}

// The handler, its answers counted by the result their status shows.
template <typename Handle, typename Classify, typename Count>
http::Handler counted(Handle handle, Classify classify, Count count) {
  // The callables are copied into the coroutine, which takes its parameters by value, so they stay
  // valid while the handler is suspended, even if this lambda is gone.
  return [handle, classify, count](Request request) {
    return answer_counted(handle, classify, count, std::move(request));
  };
}

}  // namespace

std::shared_ptr<const http::Router> build_router(std::shared_ptr<const RelayState> state) {
  auto router = std::make_shared<http::Router>();
  const auto png = [](Request) { return handle_icon_png(); };
  const auto svg = [](Request) { return handle_icon_svg(); };
  const auto protected_resource = [state](Request) { return handle_protected_resource_metadata(state); };

  // One path has three handlers, chosen by method; just the POST asks for its body to be read.
  router->add("/mcp", Verb::post, BodyUse::read,
              [state](Request request) { return handle_post(state, std::move(request)); });
  router->add("/mcp", Verb::get, BodyUse::ignore,
              [state](Request request) { return handle_get(state, std::move(request)); });
  router->add("/mcp", Verb::delete_, BodyUse::ignore,
              [state](Request request) { return handle_delete(state, std::move(request)); });
  router->add("/device", Verb::get, BodyUse::ignore,
              [state](Request request) { return handle_device(state, std::move(request)); });
  // The .ico path is answered with the PNG; the content type tells the browser the real format.
  router->add("/favicon.ico", Verb::get, BodyUse::ignore, png);
  router->add("/favicon.svg", Verb::get, BodyUse::ignore, svg);
  router->add("/icon.png", Verb::get, BodyUse::ignore, png);
  router->add("/icon.svg", Verb::get, BodyUse::ignore, svg);
  // The counting lambdas hold the metrics alone, not the whole state.
  const std::shared_ptr<RelayMetrics> metrics = state->metrics;
  router->add("/register", Verb::post, BodyUse::read,
              counted([state](Request request) { return handle_register(state, std::move(request)); },
                      registration_result,
                      [metrics](RegistrationResult result) { metrics->registrations.add(result); }));
  // Showing the form is not counted here; authorizations are counted when the form is posted.
  router->add("/authorize", Verb::get, BodyUse::ignore,
              [state](Request request) { return handle_authorize_get(state, std::move(request)); });
  router->add("/authorize", Verb::post, BodyUse::read,
              counted([state](Request request) { return handle_authorize_post(state, std::move(request)); },
                      authorization_result, [metrics](AuthorizationResult result) {
                        // A granted consent raises two counters, its result and the codes
                        // redeemed. An answer that shows the form again raises just the first, as
                        // unrecognized_code.
                        metrics->authorizations.add(result);
                        if (result == AuthorizationResult::granted) metrics->pairing_codes_redeemed.add();
                      }));
  router->add("/authorize/complete", Verb::get, BodyUse::ignore,
              [](Request request) { return handle_authorize_complete(std::move(request)); });
  router->add("/token", Verb::post, BodyUse::read,
              counted([state](Request request) { return handle_token(state, std::move(request)); }, exchange_result,
                      [metrics](ExchangeResult result) { metrics->token_exchanges.add(result); }));
  // Token answers carry credentials, which no cache may keep.
  router->never_cache("/token");
  // The same metadata is served at the plain path and at the one ending in the protected path,
  // /mcp, as clients may look at either.
  router->add("/.well-known/oauth-protected-resource", Verb::get, BodyUse::ignore, protected_resource);
  router->add("/.well-known/oauth-protected-resource/mcp", Verb::get, BodyUse::ignore, protected_resource);
  router->add("/.well-known/oauth-authorization-server", Verb::get, BodyUse::ignore,
              [state](Request) { return handle_authorization_server_metadata(state); });
  return router;
}

// Kept apart from the public router because the same method and path lead to a different handler
// here: POST /mcp reaches handle_hop_post, not handle_post.
std::shared_ptr<const http::Router> build_hop_router(std::shared_ptr<const RelayState> state) {
  auto router = std::make_shared<http::Router>();
  router->add("/mcp", Verb::post, BodyUse::read,
              [state](Request request) { return handle_hop_post(state, std::move(request)); });
  return router;
}

}  // namespace korvane
