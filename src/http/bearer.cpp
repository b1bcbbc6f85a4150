/*
 * Pulls the bearer token out of a request's headers. No value means the header is missing or
 * malformed, while an empty string means the scheme came with no token.
 */
#include "http/bearer.hpp"

#include "http/response.hpp"


namespace korvane {

std::optional<std::string> bearer(const boost::beast::http::fields& headers) {
  const auto authorization = headers.find(boost::beast::http::field::authorization);
  if (authorization == headers.end()) return std::nullopt;
  const std::string_view value = authorization->value();
  constexpr std::string_view scheme = "Bearer ";
  if (!http::is_visible_ascii(value, true) || !value.starts_with(scheme)) return std::nullopt;
  std::string_view token = value.substr(scheme.size());
  const auto first = token.find_first_not_of(" \t");
  // With only blanks left, `first` is npos and the substr below would throw.
  if (first == std::string_view::npos) return std::string();
  token = token.substr(first, token.find_last_not_of(" \t") - first + 1);
  return std::string(token);
}

}  // namespace korvane
