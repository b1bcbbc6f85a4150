/*
 * Builds the HTTP requests of a client's sign-in and reads what the answers carry. A sign-in runs
 * registration, consent, code redemption and then an optional initialize, and each step feeds the
 * next: the client id goes into the consent, and the code from its redirect is redeemed for the
 * access token. The challenge in the consent and the verifier in the redemption come from one
 * constant, so they match. The functions that take a port hand back the raw reply, while those
 * that take a Connection unpack it and, up to the token, throw when the expected value is missing.
 */
#include "support/sign_in_steps.hpp"

#include "util/base64url.hpp"
#include "util/crypto.hpp"
#include "util/percent.hpp"

#include <boost/json/parse.hpp>

#include <stdexcept>

namespace korvane::testing {
namespace {

// Builds an HTTP/1.1 request, whose version Beast writes as 11. The forwarded address travels as a
// header, so one test process can stand for many clients.
ClientRequest post(std::string_view target, std::string body, std::string_view content_type, std::string_view address) {
  ClientRequest request{bhttp::verb::post, target, 11};
  request.set(bhttp::field::content_type, content_type);
  request.set("X-Forwarded-For", address);
  request.body() = std::move(body);
  return request;
}

// Parses with an error code instead of an exception: a reply that is not JSON, is not an object,
// lacks the member or holds something other than a string there gives nothing. The text is copied
// out because the parsed value dies with this call.
std::optional<std::string> string_field(const Reply& reply, std::string_view name) {
  boost::system::error_code error;
  const auto body = boost::json::parse(reply.body(), error);
  if (error || !body.is_object()) return std::nullopt;
  const auto* value = body.get_object().if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// A PKCE challenge of the S256 kind: the raw 32-byte digest is encoded, not its hex text. The
// result stays within the base64url alphabet, so callers put it into forms and queries without
// percent-encoding.
std::string challenge() { return base64url_encode(sha256(sign_in_verifier)); }

std::string client_address(std::size_t index) { return "client-" + std::to_string(index); }

// Turns an absent value into an exception that names the step, so a set-up stops where it failed
// and carries no empty id or code into the next request.
std::string step_result(std::optional<std::string> result, const char* step) {
  if (!result) throw std::runtime_error(std::string(step) + " was refused");
  return std::move(*result);
}

}  // namespace

// The redirect is pasted between JSON quotes unescaped, which works because the constant holds no
// quote, backslash or control character.
ClientRequest registration(std::string_view address) {
  return post("/register", R"({"redirect_uris":[")" + std::string(sign_in_redirect) + R"("]})", "application/json",
              address);
}

ClientRequest consent_form(std::string_view client_id, std::string_view pairing_code, std::string_view address) {
  return post("/authorize",
              "pairing_code=" + percent_encode(pairing_code) + "&client_id=" + percent_encode(client_id) +
                  "&redirect_uri=" + percent_encode(sign_in_redirect) + "&code_challenge=" + challenge(),
              "application/x-www-form-urlencoded", address);
}

// Repeats the client id and redirect of the consent and adds the plain verifier whose hash was
// sent there. The verifier needs no encoding, being made of letters, digits and hyphens.
ClientRequest code_redemption(std::string_view client_id, std::string_view code, std::string_view address) {
  return post("/token",
              "grant_type=authorization_code&code=" + percent_encode(code) + "&client_id=" + percent_encode(client_id) +
                  "&redirect_uri=" + percent_encode(sign_in_redirect) + "&code_verifier=" + std::string(sign_in_verifier),
              "application/x-www-form-urlencoded", address);
}

ClientRequest consent_page(std::string_view client_id) {
  return ClientRequest{bhttp::verb::get,
                 "/authorize?response_type=code&client_id=" + percent_encode(client_id) +
                     "&redirect_uri=" + percent_encode(sign_in_redirect) + "&code_challenge=" + challenge() +
                     "&code_challenge_method=S256",
                 11};
}

ClientRequest initialize_request(std::string_view access_token) {
  ClientRequest request{bhttp::verb::post, "/mcp", 11};
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::accept, "application/json, text/event-stream");
  request.set(bhttp::field::authorization, "Bearer " + std::string(access_token));
  request.body() =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"test","version":"1"}}})";
  return request;
}

Reply register_client(unsigned short port, std::string_view address) { return exchange(port, registration(address)); }

Reply consent(unsigned short port, std::string_view client_id, std::string_view pairing_code,
              std::string_view address) {
  return exchange(port, consent_form(client_id, pairing_code, address));
}

Reply redeem_code(unsigned short port, std::string_view client_id, std::string_view code, std::string_view address) {
  return exchange(port, code_redemption(client_id, code, address));
}

Reply open_consent_page(unsigned short port, std::string_view client_id) {
  return exchange(port, consent_page(client_id));
}

Reply initialize_with(unsigned short port, std::string_view access_token) {
  return exchange(port, initialize_request(access_token));
}

std::optional<std::string> client_id_of(const Reply& registered) {
  if (registered.result() != bhttp::status::ok) return std::nullopt;
  return string_field(registered, "client_id");
}

std::optional<std::string> code_of(const Reply& consented) {
  if (consented.result() != bhttp::status::found) return std::nullopt;
  const std::string_view location = consented[bhttp::field::location];
  const auto start = location.find("code=");
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = location.find('&', start);
  return std::string(location.substr(start + 5, end == std::string_view::npos ? end : end - start - 5));
}

std::optional<std::string> access_token_of(const Reply& redeemed) {
  if (redeemed.result() != bhttp::status::ok) return std::nullopt;
  return string_field(redeemed, "access_token");
}

std::string register_client(Connection& connection, std::size_t index) {
  return step_result(client_id_of(connection.round_trip(registration(client_address(index)))), "the registration");
}

std::string consent_and_exchange(Connection& connection, std::string_view client_id, std::string_view pairing_code,
                                 std::size_t index) {
  // The same address register_client uses for this index, so all requests of one sign-in appear to
  // come from one client.
  const std::string address = client_address(index);
  const std::string code =
      step_result(code_of(connection.round_trip(consent_form(client_id, pairing_code, address))), "the consent");
  return step_result(access_token_of(connection.round_trip(code_redemption(client_id, code, address))),
                     "the token exchange");
}

std::string sign_in(Connection& connection, std::string_view pairing_code, std::size_t index) {
  return consent_and_exchange(connection, register_client(connection, index), pairing_code, index);
}

// Reads the session id from a header, not from the JSON body. Beast gives an empty string for an
// absent header, so a reply without one yields an empty id.
std::string start_session(Connection& connection, std::string_view access_token) {
  const Reply reply = connection.round_trip(initialize_request(access_token));
  return std::string(reply["mcp-session-id"]);
}

// Runs the sign-ins one after another over a single connection, so the result keeps the order of
// the codes. With three codes and first_index 10, the clients come from client-10, client-11 and
// client-12. Callers that sign in several groups need ranges that do not overlap to keep the
// addresses distinct. Without with_session, each session stays empty.
std::vector<Connected> sign_in_all(unsigned short port, const std::vector<std::string>& codes, std::size_t first_index,
                                   bool with_session) {
  Connection connection(port);
  std::vector<Connected> clients;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    Connected client{sign_in(connection, codes[i], first_index + i), ""};
    if (with_session) client.session = start_session(connection, client.token);
    clients.push_back(std::move(client));
  }
  return clients;
}

}  // namespace korvane::testing
