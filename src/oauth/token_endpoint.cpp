#include "oauth/token_endpoint.hpp"

#include "http/extract.hpp"
#include "oauth/store.hpp"
#include "util/json_writer.hpp"

#include <boost/json/object.hpp>

namespace korvane {
namespace {

const http::FieldRule token_form[] = {
    {"grant_type", true},   {"code", false},          {"redirect_uri", false},
    {"client_id", false},   {"code_verifier", false}, {"refresh_token", false},
};

http::Response token_answer(http::Status status, const boost::json::object& body) {
  http::Response response = http::json_response(status, write_json(body));
  response.headers.set(http::bhttp::field::cache_control, "no-store");
  return response;
}

http::Response token_error(std::string_view error, std::string_view description = {}) {
  boost::json::object body;
  body["error"] = error;
  if (!description.empty()) body["error_description"] = description;
  return token_answer(http::Status::bad_request, body);
}

}  // namespace

http::net::awaitable<http::Response> handle_token(RelayState state, http::Request request) {
  auto form = http::extract_form(request, token_form);
  if (auto* rejection = std::get_if<http::Response>(&form)) co_return std::move(*rejection);
  const auto& fields = std::get<http::DecodedFields>(form);

  if (fields.required("grant_type") != "authorization_code") co_return token_error("unsupported_grant_type");

  const std::string* code = fields.find("code");
  const std::string* verifier = fields.find("code_verifier");
  const auto exchanged = token(state, code ? *code : std::string_view{}, fields.find("client_id"),
                               fields.find("redirect_uri"), verifier ? *verifier : std::string_view{});
  if (const auto* refusal = std::get_if<TokenRefusal>(&exchanged)) {
    if (*refusal == TokenRefusal::verifier_mismatch) {
      co_return token_error("invalid_grant", "code_verifier does not match code_challenge");
    }
    co_return token_error("invalid_grant");
  }
  boost::json::object body;
  body["access_token"] = std::get<IssuedToken>(exchanged).access_token;
  body["token_type"] = "Bearer";
  body["expires_in"] = access_token_lifetime.count();
  co_return token_answer(http::Status::ok, body);
}

}  // namespace korvane
