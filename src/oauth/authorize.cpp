/*
 * Runs the browser's part of the authorization code flow. GET checks the request and shows the
 * consent page; POST checks the returned fields again, trades the typed pairing code for an
 * authorization code and redirects to the app. Both resolve the client first, then match the
 * redirect URI, then test that the final redirect can be sent, and the pairing code is tried only
 * after all of that. Failures are answered in place: the browser goes back to the app only with a
 * code.
 */
#include "oauth/authorize.hpp"

#include "http/client_identity.hpp"
#include "http/extract.hpp"
#include "oauth/client_document.hpp"
#include "oauth/consent_page.hpp"
#include "oauth/document_clients.hpp"
#include "oauth/redirect_policy.hpp"
#include "oauth/store_fault.hpp"
#include "util/percent.hpp"
#include "util/ulid.hpp"

#include <algorithm>

namespace korvane {
namespace {

using http::Status;

// Fields marked true are read with required(); those marked false are looked up with find() or
// value_of() and may be absent.
const http::FieldRule authorize_query[] = {
    {"response_type", true}, {"client_id", true},        {"redirect_uri", true},          {"state", false},
    {"code_challenge", true}, {"code_challenge_method", false}, {"resource", false},
};
// These are the values that consent_request puts on the page, coming back with the pairing code
// the user typed.
const http::FieldRule authorize_form[] = {
    {"pairing_code", true}, {"client_id", true}, {"redirect_uri", true}, {"state", false}, {"code_challenge", true},
};
const http::FieldRule complete_query[] = {{"req", true}, {"approval", true}};

constexpr std::string_view unrecognized_code =
    "That code wasn't recognized or has expired. Get a fresh code from your Korvane device and try again.";
// The code was not used up: the same one works once the relay can store again.
constexpr std::string_view store_fault_message =
    "The relay cannot save this connection right now. Wait a few seconds, then try the same code again.";

http::Response refuse(std::string text) { return http::text_response(Status::bad_request, std::move(text)); }

// The pairs the browser takes back to the app: the code, the app's state when it sent one, and
// the issuer, so that the app can tell which server answered.
std::vector<std::pair<std::string_view, std::string_view>> redirect_pairs(std::string_view code,
                                                                           const http::DecodedFields& fields,
                                                                           std::string_view issuer) {
  // The pairs are views into the arguments, so the code, the fields and the issuer must all
  // outlive the returned vector.
  std::vector<std::pair<std::string_view, std::string_view>> pairs{{"code", code}};
  if (const std::string* app_state = fields.find("state")) pairs.emplace_back("state", *app_state);
  pairs.emplace_back("iss", issuer);
  return pairs;
}

// Whether the redirect back to the app, once it carries a code, can be sent: checked before
// anything is consumed, so that a pairing code is used up only by an answer that carries the code.
std::optional<http::Response> redirect_refusal(std::string_view redirect_uri, const http::DecodedFields& fields,
                                               std::string_view issuer) {
  // No code has been issued yet, so zeros take its place in the length check. Percent-encoding
  // leaves them as they are, and the measured length holds for the real redirect as long as issued
  // codes have the length of a ULID.
  const std::string code_of_the_same_length(ulid_text_length, '0');
  auto location = redirect_location(redirect_uri, redirect_pairs(code_of_the_same_length, fields, issuer));
  if (!location.ok()) return std::move(location).error();
  return std::nullopt;
}

ConsentRequest consent_request(const ClientInfo& client, const http::DecodedFields& fields) {
  return ConsentRequest{client.client_name, fields.required("client_id"), fields.required("redirect_uri"),
                        fields.value_of("state"), fields.required("code_challenge")};
}

// What the consent page adds for a client known by its metadata document.
std::optional<PublishedClient> published_client(const ClientInfo& client, std::string_view client_id) {
  // A registered client has no document host to name, so the page gets nothing extra for it.
  if (!is_document_client_id(client_id)) return std::nullopt;
  return PublishedClient{document_client_host(client_id), redirects_only_to_this_machine(client.redirect_uris)};
}

// The client the request names: a registered one, or one known by its metadata document. A
// document that cannot be used is explained to the user, and nothing goes back to the app.
http::net::awaitable<Result<ClientInfo, http::Response>> authorizing_client(std::shared_ptr<const RelayState> state,
                                                                            std::string client_id,
                                                                            std::string unknown_client) {
  // The form of the id alone picks the source: an id that looks like a document URL is not looked
  // up among the registered clients, and any other id causes no document to be read.
  if (!is_document_client_id(client_id)) {
    std::optional<ClientInfo> found;
    try {
      found = co_await state->backend->find_client(std::move(client_id));
    } catch (const StoreUnavailable&) {
      // A store failure is kept apart from an unknown client, so that an app is not told to
      // register again because of an outage.
      co_return oauth_store_fault();
    }
    if (!found) co_return refuse(std::move(unknown_client));
    co_return std::move(*found);
  }
  auto client = co_await document_client(state, std::move(client_id));
  if (client.ok()) co_return std::move(client).value();
  const DocumentRefusal& refusal = client.error();
  http::Response page = refuse("This app cannot connect to Korvane: " + refusal.reason + ".");
  // A lasting refusal keeps the 400 that refuse() set, since trying again would not help. A
  // passing one becomes a 503 with a time to retry.
  if (!refusal.passing) co_return page;
  page.status = Status::service_unavailable;
  co_return http::retry_after(std::move(page), document_retry_after);
}

}  // namespace

http::net::awaitable<http::Response> handle_authorize_get(std::shared_ptr<const RelayState> state,
                                                          http::Request request) {
  auto query = http::extract_query(request, authorize_query);
  if (!query.ok()) co_return std::move(query).error();
  const http::DecodedFields& fields = query.value();

  if (fields.required("response_type") != "code") co_return refuse("response_type must be \"code\"");
  if (const auto* method = fields.find("code_challenge_method"); method && *method != "S256") {
    co_return refuse("only the S256 code_challenge_method is supported");
  }
  // The resource may name either the server itself or its "/mcp" endpoint, compared byte for byte,
  // so a trailing slash is refused. A request without one goes on.
  if (const auto* resource = fields.find("resource");
      resource && *resource != state->base_url && *resource != state->base_url + "/mcp") {
    co_return refuse("resource does not match this server");
  }
  auto found = co_await authorizing_client(state, fields.required("client_id"),
                                           "unknown client_id; register first via /register");
  if (!found.ok()) co_return std::move(found).error();
  // The redirect URI decides who receives the code, so it has to match the client's own list
  // before the page is shown.
  if (!is_registered_redirect(fields.required("redirect_uri"), found.value().redirect_uris)) {
    co_return refuse("redirect_uri does not match any redirect_uri registered for this client");
  }
  // Testing the redirect already here spares the user from typing a code that could not be
  // delivered, for example because the app's state is too long.
  if (auto refusal = redirect_refusal(fields.required("redirect_uri"), fields, state->base_url)) {
    co_return std::move(*refusal);
  }
  co_return render_consent_form(consent_request(found.value(), fields), std::nullopt,
                                published_client(found.value(), fields.required("client_id")));
}

http::net::awaitable<http::Response> handle_authorize_post(std::shared_ptr<const RelayState> state,
                                                           http::Request request) {
  auto form = http::extract_form(request, authorize_form);
  if (!form.ok()) co_return std::move(form).error();
  const http::DecodedFields& fields = form.value();

  // The fields have passed through the browser and may differ from what GET checked, so the client
  // and its redirect URI are checked anew.
  auto client = co_await authorizing_client(state, fields.required("client_id"), "unknown client_id");
  if (!client.ok()) co_return std::move(client).error();
  const ClientInfo* found = &client.value();
  const std::string& redirect_uri = fields.required("redirect_uri");
  if (!is_registered_redirect(redirect_uri, found->redirect_uris)) {
    co_return refuse("redirect_uri does not match this client's registration");
  }
  if (auto refusal = redirect_refusal(redirect_uri, fields, state->base_url)) co_return std::move(*refusal);
  const auto published = published_client(*found, fields.required("client_id"));
  const std::string caller = address_key(client_address(request));
  // The attempt is counted before the code is tried, so correct codes count towards the limit too.
  // Requests refused above for their client or redirect URI use up no attempt.
  if (!state->live->windows.hit({{Limit::code_attempts, caller}, code_attempts_per_address, code_attempt_window},
                                true, state->clock->now())) {
    state->metrics->rate_limited.add(WindowKind::authorize);
    // The text spells out the 600 seconds of code_attempt_window as ten minutes, so the two must
    // change together.
    co_return http::too_many_requests(
        "Too many codes tried. Wait ten minutes, then get a fresh code from your Korvane device.",
        code_attempt_window);
  }

  CodeRequest consented{fields.required("pairing_code"), fields.required("client_id"), redirect_uri,
                        fields.required("code_challenge")};
  std::optional<std::string> code;
  try {
    code = co_await state->backend->authorize(std::move(consented), state->clock->now());
  } catch (const StoreUnavailable&) {
    // The form is shown again with the same request, so the user can resubmit from this page; the
    // 503 and the retry time mark the failure as passing.
    http::Response page =
        render_consent_form(consent_request(*found, fields), std::string(store_fault_message), published);
    page.status = Status::service_unavailable;
    co_return http::retry_after(std::move(page), store_retry_after);
  }
  // No code means that the pairing code was not accepted. The form comes back with the request
  // intact, so another code can be typed without starting over from the app.
  if (!code) {
    co_return render_consent_form(consent_request(*found, fields), std::string(unrecognized_code), published);
  }

  // The same URI and pairs already passed redirect_refusal, with only the code's value differing,
  // so the redirect should not fail now that the pairing code is spent.
  co_return redirect_with_query(redirect_uri, redirect_pairs(*code, fields, state->base_url));
}

http::net::awaitable<http::Response> handle_authorize_complete(http::Request request) {
  auto query = http::extract_query(request, complete_query);
  if (!query.ok()) co_return std::move(query).error();
  co_return http::empty_response(Status::not_found);
}

Result<std::string, http::Response> redirect_location(
    std::string_view redirect_uri, const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string location(redirect_uri);
  // A redirect URI with a query of its own keeps it: "/cb?a=1" becomes "/cb?a=1&code=X", while
  // "/cb" becomes "/cb?code=X".
  location += location.find('?') == std::string::npos ? '?' : '&';
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) location += '&';
    first = false;
    location += name;
    location += '=';
    // Only the value is encoded. Names are written as they are, so callers must pass names that
    // need no encoding, such as "code", "state" and "iss".
    location += percent_encode(value);
  }
  // The redirect URI itself is copied in unencoded, so a byte that is not allowed in a header,
  // such as a line break, would come from there.
  if (!http::is_valid_header_value(location)) return refuse("redirect_uri produced an invalid Location header");
  // The limit applies to the encoded text: 3,000 characters of state that each encode to three
  // bytes take 9,000 bytes and are refused, though the raw state would have fitted.
  if (location.size() > max_redirect_location_bytes) {
    return refuse("state is too long: the redirect back to the app must fit in " +
                  std::to_string(max_redirect_location_bytes) + " bytes");
  }
  return location;
}

// A refused location turns into the response itself. A caller that consumes something first must
// therefore test the location beforehand, as redirect_refusal does.
http::Response redirect_with_query(std::string_view redirect_uri,
                                   const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  auto location = redirect_location(redirect_uri, pairs);
  if (!location.ok()) return std::move(location).error();
  http::Response response = http::empty_response(Status::found);
  response.headers.set(http::bhttp::field::location, location.value());
  return response;
}

}  // namespace korvane
