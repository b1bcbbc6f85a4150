#pragma once

#include "config/extra_hosts.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// The hosts of the hosted clients the relay knows by name. Changing them changes no rule.
struct KnownClientHosts {
  std::string_view chatgpt_web;
  std::string_view chatgpt_former_web;
  std::array<std::string_view, 2> grok_domains;
};
inline constexpr KnownClientHosts known_client_hosts{"chatgpt.com", "chat.openai.com", {"grok.com", "x.ai"}};

enum ClientFamily : std::uint8_t {
  chatgpt_family = 0,
  grok_family = 1,
  extra_host_family = 2,
  no_family = 255,
};

inline constexpr std::size_t max_redirect_uri_bytes = 2'000;

// Registration: an http or https URI with a plain authority, at most 2,000 bytes.
bool has_registrable_shape(std::string_view uri);

// Authorization: byte-for-byte equal to one of the registered URIs.
bool is_registered_redirect(std::string_view requested, std::span<const std::string> registered);

// The lower-cased host of a plain https redirect URI, or nothing.
std::optional<std::string> redirect_host(std::string_view uri);

std::uint8_t client_family(std::string_view uri, std::span<const HostPattern> extra_hosts);
// The family's name in logs and metrics: "chatgpt", "grok", "extra_host" or "other".
std::string_view family_name(std::uint8_t family);

}  // namespace korvane
