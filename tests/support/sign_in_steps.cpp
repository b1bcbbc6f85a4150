#include "support/sign_in_steps.hpp"

#include "util/base64url.hpp"
#include "util/crypto.hpp"
#include "util/percent.hpp"

#include <boost/json/parse.hpp>

namespace korvane::testing {
namespace {

Reply post(unsigned short port, std::string_view target, std::string body, std::string_view content_type,
           std::string_view address) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target, 11};
  request.set(bhttp::field::content_type, content_type);
  request.set("X-Forwarded-For", address);
  request.body() = std::move(body);
  return exchange(port, std::move(request));
}

Reply post_form(unsigned short port, std::string_view target, std::string body, std::string_view address) {
  return post(port, target, std::move(body), "application/x-www-form-urlencoded", address);
}

std::optional<std::string> string_field(const Reply& reply, std::string_view name) {
  boost::system::error_code error;
  const auto body = boost::json::parse(reply.body(), error);
  if (error || !body.is_object()) return std::nullopt;
  const auto* value = body.get_object().if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::string challenge() { return base64url_encode(sha256(sign_in_verifier)); }

}  // namespace

Reply register_client(unsigned short port, std::string_view address) {
  return post(port, "/register", R"({"redirect_uris":[")" + std::string(sign_in_redirect) + R"("]})",
              "application/json", address);
}

Reply consent(unsigned short port, std::string_view client_id, std::string_view pairing_code,
              std::string_view address) {
  return post_form(port, "/authorize",
                   "pairing_code=" + percent_encode(pairing_code) + "&client_id=" + percent_encode(client_id) +
                       "&redirect_uri=" + percent_encode(sign_in_redirect) + "&code_challenge=" + challenge(),
                   address);
}

Reply redeem_code(unsigned short port, std::string_view client_id, std::string_view code, std::string_view address) {
  return post_form(port, "/token",
                   "grant_type=authorization_code&code=" + percent_encode(code) +
                       "&client_id=" + percent_encode(client_id) + "&redirect_uri=" + percent_encode(sign_in_redirect) +
                       "&code_verifier=" + std::string(sign_in_verifier),
                   address);
}

Reply open_consent_page(unsigned short port, std::string_view client_id) {
  return fetch(port, bhttp::verb::get,
               "/authorize?response_type=code&client_id=" + percent_encode(client_id) +
                   "&redirect_uri=" + percent_encode(sign_in_redirect) + "&code_challenge=" + challenge() +
                   "&code_challenge_method=S256");
}

Reply initialize_with(unsigned short port, std::string_view access_token) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/mcp", 11};
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::accept, "application/json, text/event-stream");
  request.set(bhttp::field::authorization, "Bearer " + std::string(access_token));
  request.body() =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"test","version":"1"}}})";
  return exchange(port, std::move(request));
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

}  // namespace korvane::testing
