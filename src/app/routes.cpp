#include "app/routes.hpp"

#include "app/icons.hpp"
#include "device/device_endpoint.hpp"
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
using http::Verb;

}  // namespace

std::shared_ptr<const http::Router> build_router(RelayState state) {
  auto router = std::make_shared<http::Router>();
  const auto png = [](Request) { return handle_icon_png(); };
  const auto svg = [](Request) { return handle_icon_svg(); };
  const auto protected_resource = [state](Request) { return handle_protected_resource_metadata(state); };

  router->add("/mcp", Verb::post, BodyUse::read,
              [state](Request request) { return handle_post(state, std::move(request)); });
  router->add("/mcp", Verb::get, BodyUse::ignore,
              [state](Request request) { return handle_get(state, std::move(request)); });
  router->add("/mcp", Verb::delete_, BodyUse::ignore,
              [state](Request request) { return handle_delete(state, std::move(request)); });
  router->add("/device", Verb::get, BodyUse::ignore,
              [state](Request request) { return handle_device(state, std::move(request)); });
  router->add("/favicon.ico", Verb::get, BodyUse::ignore, png);
  router->add("/favicon.svg", Verb::get, BodyUse::ignore, svg);
  router->add("/icon.png", Verb::get, BodyUse::ignore, png);
  router->add("/icon.svg", Verb::get, BodyUse::ignore, svg);
  router->add("/register", Verb::post, BodyUse::read,
              [state](Request request) { return handle_register(state, std::move(request)); });
  router->add("/authorize", Verb::get, BodyUse::ignore,
              [state](Request request) { return handle_authorize_get(state, std::move(request)); });
  router->add("/authorize", Verb::post, BodyUse::read,
              [state](Request request) { return handle_authorize_post(state, std::move(request)); });
  router->add("/authorize/complete", Verb::get, BodyUse::ignore,
              [](Request request) { return handle_authorize_complete(std::move(request)); });
  router->add("/token", Verb::post, BodyUse::read,
              [state](Request request) { return handle_token(state, std::move(request)); });
  router->never_cache("/token");
  router->add("/.well-known/oauth-protected-resource", Verb::get, BodyUse::ignore, protected_resource);
  router->add("/.well-known/oauth-protected-resource/mcp", Verb::get, BodyUse::ignore, protected_resource);
  router->add("/.well-known/oauth-authorization-server", Verb::get, BodyUse::ignore,
              [state](Request) { return handle_authorization_server_metadata(state); });
  return router;
}

}  // namespace korvane
