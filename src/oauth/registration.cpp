/*
 * Registers OAuth clients that present themselves with redirect URIs and an optional name. A
 * request passes the body check, the limit per address and the URI checks in that order, and each
 * failure returns before anything is stored. The client is then stored under the family of its
 * first URI, and its URIs are logged only once the store has accepted it.
 */
#include "oauth/registration.hpp"

#include "http/client_identity.hpp"
#include "http/extract.hpp"
#include "oauth/redirect_policy.hpp"
#include "oauth/store_fault.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace korvane {
namespace {

// Counted in characters that are kept, not in bytes, so the logged text can be longer than 300
// bytes.
constexpr std::size_t logged_redirect_characters = 300;

const http::JsonMemberRule register_request[] = {
    {"redirect_uris", http::JsonKind::string_array, true},
    {"client_name", http::JsonKind::string, false},
};

// Expects one non-empty UTF-8 sequence. The bytes C2 85 (U+0085) count as a control character,
// while C2 A0 (U+00A0) does not.
bool is_control_character(std::string_view character) {
  const auto first = static_cast<unsigned char>(character.front());
  if (character.size() == 1) return first < 0x20 || first == 0x7F;
  return first == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0;  // U+0080 to U+009F
}

// The URI without control characters, cut to its first 300 remaining characters.
std::string redirect_for_log(std::string_view uri) {
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < uri.size() && characters < logged_redirect_characters;) {
    // Steps at least one byte even where no valid sequence starts; a length of zero would keep the
    // loop at the same place for ever.
    const std::size_t length = std::max<std::size_t>(1, utf8_sequence_at(uri, at));
    const std::string_view character = uri.substr(at, length);
    if (!is_control_character(character)) {
      kept.append(character);
      ++characters;
    }
    at += length;
  }
  return kept;
}

// The two families named here have their redirect logged as a URI, without control characters and
// shortened; for the rest only the host goes to the log.
void log_registration(std::string_view uri, std::uint8_t family) {
  switch (family) {
    case chatgpt_family:
      log_line("registration accepted: family chatgpt redirect ", outside(redirect_for_log(uri)));
      break;
    case grok_family:
      log_line("registration accepted: family grok redirect ", outside(redirect_for_log(uri)));
      break;
    default:
      log_line("registration accepted: family other redirect ", outside(host_for_log(uri)));
  }
}

// An error of the registration protocol, as a JSON object with "error" and "error_description".
http::Response registration_error(std::string_view error, std::string_view description) {
  boost::json::object body;
  body["error"] = error;
  body["error_description"] = description;
  return http::json_response(http::Status::bad_request, write_json(body));
}

}  // namespace

http::net::awaitable<http::Response> handle_register(std::shared_ptr<const RelayState> state, http::Request request) {
  auto body = http::extract_json_object(request, register_request);
  if (!body.ok()) co_return std::move(body).error();
  const boost::json::object& fields = body.value();

  const std::string caller = address_key(client_address(request));
  // Counted once the body has the right shape but before the URIs are examined, so a registration
  // refused below still uses up an attempt, while a malformed body does not.
  if (!state->live->windows.hit({{Limit::registrations, caller}, registrations_per_address, registration_window},
                                true, state->clock->now())) {
    state->metrics->rate_limited.add(WindowKind::registration);
    co_return http::too_many_requests("too many client registrations from this address", registration_window);
  }

  std::vector<std::string> redirect_uris;
  for (const auto& uri : fields.at("redirect_uris").get_array()) redirect_uris.emplace_back(uri.get_string());
  const bool acceptable = !redirect_uris.empty() && redirect_uris.size() <= max_redirect_uris &&
                          std::all_of(redirect_uris.begin(), redirect_uris.end(),
                                      [](const std::string& uri) { return has_registrable_shape(uri); });
  if (!acceptable) co_return http::text_response(http::Status::bad_request, "redirect_uris must not be empty");
  // The code is added to the query of the redirect URI: behind a fragment, the client's server would never see it.
  if (std::any_of(redirect_uris.begin(), redirect_uris.end(),
                  [](const std::string& uri) { return uri.find('#') != std::string::npos; })) {
    co_return registration_error("invalid_redirect_uri", "a redirect URI must not contain a fragment (#)");
  }

  // Must run before the next statement, which moves the list away. Only the first URI decides the
  // stored family, whatever the others are.
  const std::uint8_t family = client_family(redirect_uris.front(), *state->extra_hosts);
  NewClient client{
      .client_name = std::string(default_client_name), .redirect_uris = std::move(redirect_uris), .family = family};
  // Without a name the default set above stays. A long name is cut by characters, not bytes, so no
  // UTF-8 sequence is split.
  if (const auto* name = fields.if_contains("client_name"); name != nullptr && name->is_string()) {
    client.client_name = utf8_prefix(name->get_string(), client_name_characters);
  }
  boost::json::object answer;
  try {
    answer["client_id"] = co_await state->backend->register_client(std::move(client));
  } catch (const StoreUnavailable&) {
    co_return oauth_store_fault();
  }
  // Reads the URIs from the request body, because the local list was moved into the stored client.
  // Each URI is logged under its own family, which may differ from the stored one.
  for (const auto& uri : fields.at("redirect_uris").get_array()) {
    log_registration(uri.get_string(), client_family(uri.get_string(), *state->extra_hosts));
  }
  answer["redirect_uris"] = fields.at("redirect_uris");
  // The answer carries no client secret, so the client is told to use the token endpoint without
  // one.
  answer["token_endpoint_auth_method"] = "none";
  answer["grant_types"] = boost::json::array{"authorization_code"};
  answer["response_types"] = boost::json::array{"code"};
  co_return http::json_response(http::Status::ok, write_json(answer));
}

}  // namespace korvane
