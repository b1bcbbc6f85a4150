/*
 * Takes benchmark clients through the relay's OAuth sign-in over a blocking connection and, if
 * asked, opens an MCP session for each. Every step goes through send, which waits for the answer,
 * and passes on what the next one needs: the client id, then the code, then the access token, then
 * the session id. Statuses are not checked; a refused step shows when its answer lacks the
 * expected value.
 */
#include "sign_in.hpp"

#include "util/base64url.hpp"
#include "util/crypto.hpp"

#include <boost/json.hpp>

#include <stdexcept>

namespace korvane::bench {
namespace {

namespace bhttp = boost::beast::http;

// Nothing connects to this address, since the code is read from the redirect's Location header.
// The forms below carry it percent-encoded, and those copies must change with it.
constexpr std::string_view redirect_uri = "http://127.0.0.1:9/callback";
// PKCE asks for 43 to 128 characters; this has 44. The consent sends its SHA-256 hash and the
// token exchange the text itself.
constexpr std::string_view verifier = "bench-verifier-bench-verifier-bench-verifier";
constexpr std::string_view initialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})";

Headers from_address(std::size_t index) { return {{"X-Forwarded-For", "bench-client-" + std::to_string(index)}}; }

}  // namespace

testing::Reply send(testing::Connection& connection, bhttp::verb method, std::string_view target, const Headers& headers,
                    std::string body, std::string_view content_type) {
  bhttp::request<bhttp::string_body> request{method, target, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!content_type.empty()) request.set(bhttp::field::content_type, content_type);
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  request.prepare_payload();
  connection.send(request);
  return connection.read_reply();
}

std::string register_client(testing::Connection& connection, std::size_t index) {
  const auto registered = send(connection, bhttp::verb::post, "/register", from_address(index),
                               R"({"redirect_uris":[")" + std::string(redirect_uri) + R"("]})", "application/json");
  // An answer that is not JSON, or has no client_id, ends in an exception here.
  return boost::json::value_to<std::string>(boost::json::parse(registered.body()).at("client_id"));
}

std::string consent_and_exchange(testing::Connection& connection, const std::string& client_id,
                                 const std::string& pairing_code, std::size_t index) {
  const Headers from = from_address(index);
  const std::string challenge = base64url_encode(sha256(verifier));
  const auto redirected =
      send(connection, bhttp::verb::post, "/authorize", from,
           "pairing_code=" + pairing_code + "&client_id=" + client_id + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback" +
               "&code_challenge=" + challenge,
           "application/x-www-form-urlencoded");
  const std::string location(redirected[bhttp::field::location]);
  const auto code_at = location.find("code=");
  if (code_at == std::string::npos) throw std::runtime_error("the consent was refused");
  // Takes everything after "code=", so the code has to be the last parameter: "/callback?code=abc"
  // gives "abc".
  const std::string code = location.substr(code_at + 5);
  const auto issued = send(connection, bhttp::verb::post, "/token", from,
                           "grant_type=authorization_code&code=" + code + "&client_id=" + client_id +
                               "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&code_verifier=" + std::string(verifier),
                           "application/x-www-form-urlencoded");
  return boost::json::value_to<std::string>(boost::json::parse(issued.body()).at("access_token"));
}

std::string sign_in(testing::Connection& connection, const std::string& pairing_code, std::size_t index) {
  return consent_and_exchange(connection, register_client(connection, index), pairing_code, index);
}

std::string start_session(testing::Connection& connection, const std::string& token) {
  const auto reply = send(connection, bhttp::verb::post, "/mcp", {{"Authorization", "Bearer " + token}},
                          std::string(initialize), "application/json");
  // The id comes in a response header, not in the body; without that header the result is empty.
  return std::string(reply["mcp-session-id"]);
}

// All clients sign in one after another over one connection, and the result keeps the order of
// `codes`. With first_index 20 and 15 codes the addresses are 20 to 34, so a further call needs to
// start at 35 to stay clear of them. Without `with_session` the session stays empty.
std::vector<Connected> sign_in_all(unsigned short port, const std::vector<std::string>& codes, std::size_t first_index,
                                   bool with_session) {
  testing::Connection connection(port);
  std::vector<Connected> clients;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    Connected client{sign_in(connection, codes[i], first_index + i), ""};
    if (with_session) client.session = start_session(connection, client.token);
    clients.push_back(std::move(client));
  }
  return clients;
}

}  // namespace korvane::bench
