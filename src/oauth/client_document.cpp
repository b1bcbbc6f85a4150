/*
 * Holds the rules for clients identified by the URL of a metadata document. One group of functions
 * judges the URL itself, another turns a fetched body into a client record or a reason for
 * refusing it, and a third works out how long the document may be reused. Nothing here touches the
 * network or keeps state, so a caller is expected to check the id before fetching and pass the
 * same URL text when reading the body. The remaining helpers supply what the consent page shows
 * about the client's host and redirects.
 */
#include "oauth/client_document.hpp"

#include "http/https_url.hpp"
#include "http/public_address.hpp"
#include "oauth/redirect_policy.hpp"
#include "oauth/registration.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>

namespace korvane {
namespace {

// Changes ASCII letters alone, so the result does not depend on the locale and other bytes pass
// through untouched.
std::string lower_case(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// A path segment that means "this folder" or "the folder above", written plainly or percent-encoded.
bool is_dot_segment(std::string_view segment) {
  // Counts dots in either spelling: ".%2E" counts two and is a dot segment, "..." counts three and
  // is an ordinary name, and an empty segment counts none.
  std::size_t dots = 0;
  while (!segment.empty()) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && lower_case(segment.substr(0, 3)) == "%2e") {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    ++dots;
  }
  return dots == 1 || dots == 2;
}

// Expects a path that starts with "/". In "/a/../b" the first pass takes "/a", and the second
// finds ".." and stops.
bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    const std::size_t end = std::min(path.find('/'), path.size());
    if (is_dot_segment(path.substr(0, end))) return true;
    path.remove_prefix(end);
  }
  return false;
}

bool is_text(const boost::json::value& value, std::string_view text) {
  return value.is_string() && value.get_string() == text;
}

// Whether a member that lists values, given as a string or an array of strings, names only `allowed`.
bool names_only(const boost::json::value& member, std::string_view allowed) {
  if (member.is_string()) return member.get_string() == allowed;
  if (!member.is_array()) return false;
  const auto& items = member.get_array();
  // An empty array passes, since it names nothing other than the allowed value.
  return std::all_of(items.begin(), items.end(), [allowed](const auto& item) { return is_text(item, allowed); });
}

// Whether a list member, when given, holds the value the relay offers.
bool offers(const boost::json::object& document, std::string_view key, std::string_view offered) {
  const auto* member = document.if_contains(key);
  // A missing list passes, but an empty one is refused below because it does not hold the offered
  // value.
  if (member == nullptr) return true;
  if (!member->is_array()) return false;
  const auto& items = member->get_array();
  return std::any_of(items.begin(), items.end(), [offered](const auto& item) { return is_text(item, offered); });
}

Result<std::vector<std::string>, std::string> document_redirect_uris(const boost::json::object& document) {
  const auto* member = document.if_contains("redirect_uris");
  if (member == nullptr || !member->is_array()) return std::string("it has no redirect_uris list");
  const auto& items = member->get_array();
  if (items.empty() || items.size() > max_redirect_uris) {
    return "it must list 1 to " + std::to_string(max_redirect_uris) + " redirect_uris";
  }
  std::vector<std::string> uris;
  for (const auto& item : items) {
    // One bad entry refuses the whole document instead of being dropped. A fragment is ruled out
    // because redirect_location appends its pairs at the end, where they would become part of the
    // fragment and not reach the app's server.
    if (!item.is_string() || !has_registrable_shape(item.get_string()) ||
        item.get_string().find('#') != boost::json::string::npos) {
      return std::string("one of its redirect_uris is not a plain http or https address without a fragment");
    }
    uris.emplace_back(item.get_string());
  }
  return uris;
}

// The host of a URI's authority, without port or brackets.
std::string_view uri_host(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view authority = uri.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // An IPv6 address has colons of its own, so it is cut at the bracket and not at the first colon:
  // "[::1]:8080" has its "]" at index 4, which gives the three characters "::1".
  if (authority.starts_with('[')) return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

bool is_this_machine(std::string_view host) {
  // No name but "localhost" is accepted, and none is resolved. Other text must parse as an IP
  // address, so an empty host or an ordinary domain name gives false.
  if (lower_case(host) == "localhost") return true;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  return !error && http::is_loopback_address(address);
}

}  // namespace

bool is_document_client_id(std::string_view client_id) { return client_id.starts_with(document_client_prefix); }

std::optional<std::string> document_client_id_fault(std::string_view client_id, std::string_view issuer) {
  if (client_id.size() > max_document_client_id_bytes) return "it is longer than 2,000 bytes";
  if (client_id.find('#') != std::string_view::npos) return "it has a fragment";
  // Looks for "@" in the authority alone, by cutting at the first "/" or "?" after the prefix, so
  // an "@" further along the path is allowed. It runs before the URL is parsed so that this case
  // gets its own reason.
  if (client_id.starts_with(document_client_prefix) &&
      client_id.substr(0, client_id.find_first_of("/?", document_client_prefix.size())).find('@') !=
          std::string_view::npos) {
    return "it has user information";
  }
  const auto url = http::parse_https_url(client_id);
  if (!url) return "it is not a plain https URL";
  if (url->path == "/") return "its path is empty";
  if (has_dot_segment(url->path)) return "its path has a \".\" or \"..\" segment";
  // The added "/" keeps the match to whole components: a longer host name that merely begins with
  // the issuer's text is not taken for the relay.
  if (client_id == issuer || client_id.starts_with(std::string(issuer) + "/")) return "it is this relay's own address";
  return std::nullopt;
}

Result<ClientInfo, std::string> read_client_document(std::string_view body, std::string_view url) {
  boost::system::error_code error;
  const boost::json::value parsed = parse_json(body, error);
  if (error || !parsed.is_object()) return std::string("it is not a JSON object");
  const boost::json::object& document = parsed.get_object();
  const auto* client_id = document.if_contains("client_id");
  // Compared as exact text with no normalizing, so a difference in letter case or a trailing slash
  // is enough to refuse. This ties the document to its address: a copy served elsewhere cannot
  // claim the original's id.
  if (client_id == nullptr || !client_id->is_string() || client_id->get_string() != url) {
    return std::string("its client_id is not exactly the address it was read from");
  }
  const auto* name = document.if_contains("client_name");
  if (name == nullptr || !name->is_string()) return std::string("it has no client_name");
  if (document.contains("client_secret")) return std::string("it has a client_secret");
  // Both the singular and the plural key are checked, and each may hold a string or an array.
  // Leaving them out is accepted.
  for (const std::string_view key : {"token_endpoint_auth_method", "token_endpoint_auth_methods"}) {
    if (const auto* method = document.if_contains(key); method != nullptr && !names_only(*method, "none")) {
      return std::string("it asks for client authentication, and this relay only has public clients");
    }
  }
  if (!offers(document, "grant_types", "authorization_code") || !offers(document, "response_types", "code")) {
    return std::string("its grant_types or response_types leave out the authorization code flow");
  }
  auto redirect_uris = document_redirect_uris(document);
  if (!redirect_uris.ok()) return std::move(redirect_uris).error();
  // An overlong name is shortened to the character limit, not refused.
  return ClientInfo{std::string(utf8_prefix(name->get_string(), client_name_characters)),
                    std::move(redirect_uris).value()};
}

std::chrono::seconds document_lifetime(std::string_view cache_control) {
  const std::string directives = lower_case(cache_control);
  constexpr std::string_view max_age = "max-age=";
  const auto at = directives.find(max_age);
  // These directives win over any max-age in the same header and give the floor of 60 seconds, so
  // even such a document is reused briefly.
  if (directives.find("no-store") != std::string::npos || directives.find("no-cache") != std::string::npos) {
    return document_lifetime_floor;
  }
  if (at == std::string::npos) return document_lifetime_default;
  const char* digits = directives.data() + at + max_age.size();
  std::uint64_t seconds = 0;
  const auto [end, failure] = std::from_chars(digits, directives.data() + directives.size(), seconds);
  // A number too large for 64 bits is still a request for a long lifetime, so it gets the ceiling;
  // text that is not a number gets the default.
  if (failure == std::errc::result_out_of_range) return document_lifetime_ceiling;
  if (failure != std::errc{} || end == digits) return document_lifetime_default;
  const auto floor = static_cast<std::uint64_t>(document_lifetime_floor.count());
  const auto ceiling = static_cast<std::uint64_t>(document_lifetime_ceiling.count());
  // Clamping turns 5 into 60 and 100,000 into 86,400, and leaves 3,600 as it is. The upper bound
  // also keeps the cast to a signed count in range.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::clamp(seconds, floor, ceiling)));
}

std::string document_client_host(std::string_view client_id) {
  const auto url = http::parse_https_url(client_id);
  // An id that does not parse gives an empty host instead of an error.
  return url ? url->host : std::string();
}

bool redirects_only_to_this_machine(std::span<const std::string> redirect_uris) {
  // The empty list is tested on its own because all_of is true for it, which would describe a
  // client without redirects as local.
  return !redirect_uris.empty() && std::all_of(redirect_uris.begin(), redirect_uris.end(), [](const std::string& uri) {
    return is_this_machine(uri_host(uri));
  });
}

}  // namespace korvane
