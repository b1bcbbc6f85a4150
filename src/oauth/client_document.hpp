#pragma once

#include "records/records.hpp"
#include "util/result.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// A client known by the https URL of its metadata document instead of a registered id.
inline constexpr std::string_view document_client_prefix = "https://";

// How long a good document is used before it is read again: what its Cache-Control max-age
// says, kept between a floor and a ceiling, and a default when it says nothing usable.
inline constexpr std::chrono::seconds document_lifetime_floor{60};
inline constexpr std::chrono::seconds document_lifetime_ceiling{86'400};
inline constexpr std::chrono::seconds document_lifetime_default{600};
// How long after it goes stale a good document still stands in while its server cannot be reached.
inline constexpr std::chrono::seconds document_stand_in{86'400};
inline constexpr std::size_t max_document_client_id_bytes = 2'000;

bool is_document_client_id(std::string_view client_id);

// Why the text cannot name a metadata document, or nothing when it can: it must be an https URL
// with a path other than "/", no user information, no fragment, no "." or ".." segment, and
// must not be the relay's own issuer nor lie under it.
std::optional<std::string> document_client_id_fault(std::string_view client_id, std::string_view issuer);

// The client a metadata document describes, or why it cannot be used: a JSON object whose
// "client_id" equals the URL it was read from, with "client_name" and 1 to 10 "redirect_uris"
// that registration would accept; no secret and no authentication method but "none"; and, when
// given, "grant_types" holding "authorization_code" and "response_types" holding "code".
Result<ClientInfo, std::string> read_client_document(std::string_view body, std::string_view url);

// The lifetime a Cache-Control header value gives a good document.
std::chrono::seconds document_lifetime(std::string_view cache_control);

// The host a client's id URL names, as the consent page shows it.
std::string document_client_host(std::string_view client_id);

// Whether every redirect URI leads back to the user's own machine (localhost or a loopback address).
bool redirects_only_to_this_machine(std::span<const std::string> redirect_uris);

}  // namespace korvane
