/*
 * Turns a token request into one call of the backend's `exchange_code`, and the outcome into a
 * JSON answer. The form, the grant type, the resource and a document client are checked first, so
 * a refusal there leaves the authorization code unspent; once the backend is called, a code that
 * it refuses is used up. The access token is made here, and the backend receives only its digest.
 */
#include "oauth/token_endpoint.hpp"

#include "http/extract.hpp"
#include "oauth/authorize.hpp"
#include "oauth/client_document.hpp"
#include "oauth/document_clients.hpp"
#include "oauth/store_fault.hpp"
#include "util/base64url.hpp"
#include "util/json_writer.hpp"
#include "util/ulid.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace korvane {
namespace {

// Only `grant_type` is marked true, and it alone is read with `required`; the others may be absent
// and are read with `find` or `value_of`.
const http::FieldRule token_form[] = {
    {"grant_type", true},   {"code", false},          {"redirect_uri", false},
    {"client_id", false},   {"code_verifier", false}, {"refresh_token", false},
    {"resource", false},    {"client_secret", false}, {"client_assertion", false},
};

// Success and error answers both pass through here, so a body that carries an access token is not
// kept by a cache.
http::Response token_answer(http::Status status, const boost::json::object& body) {
  http::Response response = http::json_response(status, write_json(body));
  response.headers.set(http::bhttp::field::cache_control, "no-store");
  return response;
}

// A PKCE code verifier: 43 to 128 characters from the unreserved set.
bool is_code_verifier(std::string_view verifier) {
  return verifier.size() >= 43 && verifier.size() <= 128 &&
         std::all_of(verifier.begin(), verifier.end(), [](char c) {
           // Explicit ASCII ranges keep the result independent of the locale, unlike
           // `std::isalnum`.
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == '~';
         });
}

http::Response token_error(std::string_view error, std::string_view description = {}) {
  boost::json::object body;
  body["error"] = error;
  if (!description.empty()) body["error_description"] = description;
  return token_answer(http::Status::bad_request, body);
}

// Whether the request authenticates its client, which a client known by its metadata document,
// being public, must not do.
bool carries_client_authentication(const http::Request& request, const http::DecodedFields& fields) {
  // The mere presence of an authorization header counts, whatever its scheme or content.
  return request.find(http::bhttp::field::authorization) != request.end() || fields.find("client_secret") ||
         fields.find("client_assertion");
}

// Why a client known by its metadata document may not exchange a code, if it may not.
http::net::awaitable<std::optional<http::Response>> document_client_refusal(std::shared_ptr<const RelayState> state,
                                                                           std::string client_id, bool authenticated) {
  // Tested before the lookup, so a request that sends a secret is refused without waiting for the
  // client's document.
  if (authenticated) {
    co_return token_error("invalid_client", "a client known by its metadata document is public: it sends no secret");
  }
  auto client = co_await document_client(state, std::move(client_id));
  if (client.ok()) co_return std::nullopt;
  // A lasting failure is the client's fault and gives a 400; a passing one gives a 503 with a
  // retry hint, so the client keeps its code and tries again.
  if (!client.error().passing) co_return token_error("invalid_client", client.error().reason);
  boost::json::object body;
  body["error"] = "temporarily_unavailable";
  body["error_description"] = client.error().reason;
  co_return http::retry_after(token_answer(http::Status::service_unavailable, body), document_retry_after);
}

}  // namespace

http::net::awaitable<http::Response> handle_token(std::shared_ptr<const RelayState> state, http::Request request) {
  auto form = http::extract_form(request, token_form);
  if (!form.ok()) co_return std::move(form).error();
  const http::DecodedFields& fields = form.value();

  if (fields.required("grant_type") != "authorization_code") co_return token_error("unsupported_grant_type");
  // An absent resource is accepted. The comparison is exact: `base_url` and `base_url` + "/mcp"
  // pass, while `base_url` + "/mcp/" is refused.
  if (const auto* resource = fields.find("resource");
      resource && *resource != state->base_url && *resource != state->base_url + "/mcp") {
    co_return token_error("invalid_target", "resource does not match this server");
  }
  if (const auto* client_id = fields.find("client_id"); client_id && is_document_client_id(*client_id)) {
    auto refusal = co_await document_client_refusal(state, *client_id, carries_client_authentication(request, fields));
    if (refusal) co_return std::move(*refusal);
  }

  const std::string access_token = std::string(access_token_prefix) + new_ulid();
  const std::string* code = fields.find("code");
  const std::string* verifier = fields.find("code_verifier");
  // A missing or malformed verifier becomes an empty optional, which `code_refusal` answers with
  // `invalid_grant` and not with `verifier_mismatch`. The digest covers the whole token, prefix
  // included.
  CodeExchange exchange{
      .code = code ? *code : std::string(),
      .client_id = fields.value_of("client_id"),
      .redirect_uri = fields.value_of("redirect_uri"),
      .verifier_challenge = verifier && is_code_verifier(*verifier)
                                ? std::optional<std::string>(base64url_encode(sha256(*verifier)))
                                : std::nullopt,
      .token_digest = sha256(access_token),
      .connection = new_ulid(),
  };
  // Declared outside the `try` so that the result outlives it; the optional avoids needing a
  // default-constructed `Result`.
  std::optional<Result<Grant, TokenRefusal>> exchanged;
  try {
    exchanged.emplace(co_await state->backend->exchange_code(std::move(exchange), state->clock->now()));
  } catch (const StoreUnavailable&) {
    co_return oauth_store_fault();
  }
  if (!exchanged->ok()) {
    // Only a verifier mismatch is explained to the client. An unknown, expired or replayed code
    // and a wrong client or redirect URI all give the same bare error.
    if (exchanged->error() == TokenRefusal::verifier_mismatch) {
      co_return token_error("invalid_grant", "code_verifier does not match code_challenge");
    }
    co_return token_error("invalid_grant");
  }
  boost::json::object body;
  body["access_token"] = access_token;
  body["token_type"] = "Bearer";
  // 2,592,000 seconds, which is 30 days, from the same constant that the in-memory back end adds
  // to `now` for the token's expiry.
  body["expires_in"] = access_token_lifetime.count();
  co_return token_answer(http::Status::ok, body);
}

}  // namespace korvane
