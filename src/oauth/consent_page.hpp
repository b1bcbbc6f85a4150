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

// What the page says of a client known by the URL of its metadata document, whose name anybody
// could have written: the host that publishes it, and whether it only sends the user back to
// their own machine.
struct PublishedClient {
  std::string host;
  bool redirects_only_to_this_machine = false;
};

// The page on which the user types the pairing code; it cannot be framed and sends no referrer.
http::Response render_consent_form(const ConsentRequest& request, const std::optional<std::string>& error,
                                   const std::optional<PublishedClient>& published = std::nullopt);

std::string html_escape(std::string_view text);

// The host shown to the user: what a redirect URI's authority says after any user information.
std::string_view displayed_host(std::string_view redirect_uri);

}  // namespace korvane
