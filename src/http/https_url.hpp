#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::http {

// The parts of an "https://" URL that a request to it needs. The host is a name, an IPv4
// address or an IPv6 address (without its brackets), lower-cased; the target is the path and
// query as written, never normalised.
struct HttpsUrl {
  std::string host;
  std::string port;    // "443" when the URL names none
  std::string target;  // begins with "/"; "/" when the URL has no path
  std::string path;    // the target before any "?"
};

// Nothing for text that is not https, has user information, a fragment, an empty, malformed or
// non-ASCII host, a port that is not a number from 1 to 65535, or a space or control character anywhere.
std::optional<HttpsUrl> parse_https_url(std::string_view url);

}  // namespace korvane::http
