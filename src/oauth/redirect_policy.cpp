/*
 * Decides which redirect URIs may be registered, whether a requested one was registered, and which
 * client family a URI belongs to. The registration check looks at the general shape and also lets
 * http through, while classification demands strict https and works on a lower-cased host.
 * client_family tries its rules from the most specific to the most general, and the first match
 * wins.
 */
#include "oauth/redirect_policy.hpp"

#include <algorithm>

namespace korvane {
namespace {

constexpr std::string_view https_scheme = "https://";
constexpr std::string_view connector_redirect_path = "/connector_platform_oauth_redirect";

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool has_any_of(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

bool has_unsafe_path(std::string_view path) {
  return path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos;
}

// "https://" followed by authority and path; the path keeps its leading "/".
struct HttpsParts {
  std::string_view authority;
  std::string_view path;
};

// The caller must already have checked for the https prefix, since its length is cut off unseen.
// Without a slash the path is empty and the rest is all authority, port included.
HttpsParts split_https(std::string_view uri) {
  const std::string_view rest = uri.substr(https_scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, slash), rest.substr(slash)};
}

bool is_chatgpt_redirect(std::string_view uri) {
  if (!uri.starts_with(https_scheme) || uri.size() > max_redirect_uri_bytes || has_any_of(uri, "#%?\\")) {
    return false;
  }
  const auto [authority, path] = split_https(uri);
  if (has_unsafe_path(path)) return false;
  // The whole authority is compared, so a URI with an explicit port does not match here. Just the
  // host is lower-cased; paths stay case-sensitive.
  const std::string host = ascii_lower(authority);
  if (host == known_client_hosts.chatgpt_web) {
    constexpr std::string_view connector_prefix = "/connector/oauth/";
    return path == connector_redirect_path ||
           (path.starts_with(connector_prefix) && path.size() > connector_prefix.size());
  }
  if (host == known_client_hosts.chatgpt_former_web) {
    return path == connector_redirect_path || (path.starts_with("/aip/") && path.ends_with("/oauth/callback"));
  }
  return false;
}

// The dot check stops lookalike names: for grok.com, notgrok.com has 't' before the suffix and
// fails, while api.grok.com has '.' and passes.
bool is_same_or_subdomain(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

bool matches_pattern(std::string_view host, const HostPattern& pattern) {
  if (!pattern.wildcard) return host == pattern.name;
  // A wildcard needs at least one character before the dot, so the bare domain does not match its
  // own wildcard pattern.
  return host.size() > pattern.name.size() + 1 && is_same_or_subdomain(host, pattern.name);
}

}  // namespace

bool has_registrable_shape(std::string_view uri) {
  std::string_view rest;
  if (uri.starts_with(https_scheme)) {
    rest = uri.substr(https_scheme.size());
  } else if (uri.starts_with("http://")) {
    rest = uri.substr(7);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The permitted characters cover names, ports and bracketed IPv6 addresses. Leaving out '@', '%'
  // and the backslash rejects user information and escaped or ambiguous hosts.
  const bool plain = std::all_of(authority.begin(), authority.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
  });
  return !authority.empty() && plain && uri.size() <= max_redirect_uri_bytes;
}

bool is_registered_redirect(std::string_view requested, std::span<const std::string> registered) {
  return std::find(registered.begin(), registered.end(), requested) != registered.end();
}

std::optional<std::string> redirect_host(std::string_view uri) {
  if (!uri.starts_with(https_scheme) || uri.size() > max_redirect_uri_bytes) return std::nullopt;
  if (has_any_of(uri, "#%?@\\")) return std::nullopt;
  if (std::any_of(uri.begin(), uri.end(), [](char c) {
        // The cast makes bytes from 0x80 up compare as large values; as a signed char they would
        // be negative and count as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
      })) {
    return std::nullopt;
  }
  const auto [authority, path] = split_https(uri);
  if (has_unsafe_path(path)) return std::nullopt;
  std::string_view host = authority;
  // The port must be one to five digits and is dropped from the result: app.example:8443 yields
  // app.example. A bracketed IPv6 host such as [::1] fails here, because "1]" after the last colon
  // is not a number.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (port.empty() || port.size() > 5 || !digits) return std::nullopt;
    host = authority.substr(0, colon);
  }
  std::string lower = ascii_lower(host);
  if (!is_hostname(lower)) return std::nullopt;
  return lower;
}

std::uint8_t client_family(std::string_view uri, std::span<const HostPattern> extra_hosts) {
  // This rule also checks the path, so it goes first. A URI on the same host with another path
  // falls through and can still match an extra host pattern.
  if (is_chatgpt_redirect(uri)) return chatgpt_family;
  const auto host = redirect_host(uri);
  if (!host) return no_family;
  for (std::string_view domain : known_client_hosts.grok_domains) {
    if (is_same_or_subdomain(*host, domain)) return grok_family;
  }
  for (const HostPattern& pattern : extra_hosts) {
    if (matches_pattern(*host, pattern)) return extra_host_family;
  }
  return no_family;
}

std::string_view family_name(std::uint8_t family) {
  switch (family) {
    case chatgpt_family: return "chatgpt";
    case grok_family: return "grok";
    case extra_host_family: return "extra_host";
    default: return "other";
  }
}

}  // namespace korvane
