/*
 * Answers the two metadata requests by which a client learns where and how to authorize. Both
 * documents are built from base_url on each call: the first names the authorization server, and
 * the second lists that server's endpoints and abilities.
 */
#include "oauth/discovery.hpp"

#include "util/json_writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace korvane {

http::net::awaitable<http::Response> handle_protected_resource_metadata(std::shared_ptr<const RelayState> state) {
  boost::json::object document;
  document["resource"] = state->base_url + "/mcp";
  document["authorization_servers"] = boost::json::array{boost::json::string(state->base_url)};
  co_return http::json_response(http::Status::ok, write_json(document));
}

http::net::awaitable<http::Response> handle_authorization_server_metadata(std::shared_ptr<const RelayState> state) {
  const std::string& base = state->base_url;
  boost::json::object document;
  // Must stay the same string that the other handler lists under authorization_servers, because
  // clients compare the issuer with the identifier they started from.
  document["issuer"] = base;
  document["authorization_endpoint"] = base + "/authorize";
  document["token_endpoint"] = base + "/token";
  document["registration_endpoint"] = base + "/register";
  document["response_types_supported"] = boost::json::array{"code"};
  document["grant_types_supported"] = boost::json::array{"authorization_code"};
  document["code_challenge_methods_supported"] = boost::json::array{"S256"};
  // Clients hold no secret; the S256 code challenge is what ties a token request to its
  // authorization request.
  document["token_endpoint_auth_methods_supported"] = boost::json::array{"none"};
  // Clients may also be known by the https URL of their metadata document, and every redirect
  // back to a client carries "iss".
  document["client_id_metadata_document_supported"] = true;
  document["authorization_response_iss_parameter_supported"] = true;
  co_return http::json_response(http::Status::ok, write_json(document));
}

}  // namespace korvane
