#pragma once

#include "http/response.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct ConsentRequest {
  std::string client_name;
  std::string client_id;
  std::string redirect_uri;
  std::optional<std::string> state;
  std::string code_challenge;
};

// The page on which the user types the pairing code; it cannot be framed and sends no referrer.
http::Response render_consent_form(const ConsentRequest& request, const std::optional<std::string>& error);

std::string html_escape(std::string_view text);

// The host shown to the user: what a redirect URI's authority says after any user information.
std::string_view displayed_host(std::string_view redirect_uri);

}  // namespace korvane
