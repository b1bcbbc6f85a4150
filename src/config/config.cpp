/*
 * Turns environment variables into the relay's Config, or into a StartupError that says which
 * setting to correct. Malformed optional numbers and URLs fall back to defaults, while
 * contradictory or incomplete combinations refuse the start. The store setting is read last and
 * decides whether records live in memory, in SQLite or in PostgreSQL, and so whether the cluster
 * settings are required or forbidden. Helpers at the end parse durations and prepare text for
 * diagnostics and the log.
 */
#include "config/config.hpp"

#include "http/hop_client.hpp"
#include "http/public_address.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace korvane {
namespace {

// A whole number above 0 with an optional leading "+", as the numeric settings are written.
std::optional<std::uint64_t> positive_whole_number(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // std::from_chars takes no plus sign itself. Only one is removed, so "+5" gives 5 and "++5" is
  // refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The end check refuses trailing text such as "10s". A number too large for 64 bits is an error
  // here, so the caller uses its default and not its upper limit.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || number == 0) {
    return std::nullopt;
  }
  return number;
}

bool has_web_scheme(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

// Makes a variable that is set but empty count as unset.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// These have a meaning only with a PostgreSQL store; read_config refuses the start if one is set
// without it.
constexpr std::string_view cluster_variables[] = {"KORVANE_RELAY_CLUSTER_SECRET", "KORVANE_RELAY_HOP_BIND",
                                                  "KORVANE_RELAY_HOP_URL"};

bool is_postgres_uri(std::string_view store) {
  return store.starts_with("postgresql://") || store.starts_with("postgres://");
}

Result<ClusterConfig, StartupError> read_cluster_config(const EnvLookup& env, std::string postgres_uri) {
  ClusterConfig cluster{.postgres_uri = std::move(postgres_uri), .secret = {}, .hop_bind = {}, .hop_url = {}};
  const auto secret = env("KORVANE_RELAY_CLUSTER_SECRET");
  // The length counts bytes, not characters. The message names the variable and the minimum but
  // never repeats the secret.
  if (!secret || secret->size() < min_cluster_secret_bytes) {
    return StartupError{quote_for_diagnostic(
        "KORVANE_RELAY_CLUSTER_SECRET must be set to at least " + std::to_string(min_cluster_secret_bytes) +
        " bytes, the same for every relay of this address, when the records are in PostgreSQL")};
  }
  cluster.secret = *secret;
  const auto hop_bind = non_empty(env("KORVANE_RELAY_HOP_BIND"));
  if (!hop_bind) {
    return StartupError{quote_for_diagnostic(
        "KORVANE_RELAY_HOP_BIND must be set (host:port of this relay's private listener for the other relays) "
        "when the records are in PostgreSQL")};
  }
  cluster.hop_bind = *hop_bind;
  if (auto hop_url = non_empty(env("KORVANE_RELAY_HOP_URL"))) {
    const std::string_view trimmed = without_trailing_slashes(*hop_url);
    if (!http::parse_hop_url(trimmed)) {
      return StartupError{quote_for_diagnostic(
          "KORVANE_RELAY_HOP_URL must be http://HOST:PORT, how the other relays reach this relay's hop listener, "
          "not " + *hop_url)};
    }
    cluster.hop_url = std::string(trimmed);
  }
  return cluster;
}

// Whether the base URL's host is this machine: "localhost" or a loopback address.
bool is_loopback_base_url(std::string_view base_url) {
  const auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view host = base_url.substr(scheme_end + 3);
  // Cuts off path, query and fragment, so that only host and port remain.
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.starts_with('[')) {
    // Colons inside brackets belong to the IPv6 address: "[::1]:8080" has its closing bracket at
    // index 4, so three characters from index 1 give "::1". Without brackets the first colon
    // starts the port.
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host == "localhost") return true;
  // Only literal addresses are parsed and no name is looked up, so a host name other than
  // "localhost" counts as not loopback even if it resolves to this machine.
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  return !error && http::is_loopback_address(address);
}

}  // namespace

std::optional<std::string> read_env(std::string_view name) {
  // std::getenv needs a terminated string, which a string_view does not promise, hence the
  // temporary copy. The value is copied too, so it survives a later unsetenv. Text that is not
  // valid UTF-8 is treated as unset.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Result<Config, StartupError> read_config(const EnvLookup& env) {
  Config config;
  const auto base_url = env("KORVANE_RELAY_BASE_URL");
  if (!base_url) {
    return StartupError{quote_for_diagnostic(
        "KORVANE_RELAY_BASE_URL must be set (e.g. " + std::string(example_relay_url) +
        "); every OAuth discovery document and redirect this relay issues is built from it")};
  }
  config.base_url = std::string(without_trailing_slashes(*base_url));
  config.bind = env("KORVANE_RELAY_HTTP_BIND").value_or(std::string(default_bind));

  // A value without a web scheme is ignored without an error, leaving the field as Config
  // initialises it. The same holds for the live URL below, which also loses its trailing slashes.
  if (auto connect = env("KORVANE_RELAY_CONNECT_URL"); connect && has_web_scheme(*connect)) {
    config.connect_url = std::move(connect);
  }
  if (const auto live = env("KORVANE_RELAY_LIVE_URL")) {
    const std::string_view trimmed = without_trailing_slashes(*live);
    if (has_web_scheme(trimmed)) config.live_url = std::string(trimmed);
  }

  const bool api_base = non_empty(env("KORVANE_RELAY_API_BASE")).has_value();
  const bool service_secret = non_empty(env("KORVANE_RELAY_SERVICE_SECRET")).has_value();
  if (api_base && service_secret) {
    return StartupError{quote_for_diagnostic(
        "this build has no account mode; rebuild the relay with its `relay-api` option switched on "
        "to use KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET")};
  }
  // With both set already refused above, this catches exactly one being set.
  if (api_base != service_secret) {
    return StartupError{quote_for_diagnostic(
        "set both KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET, or neither")};
  }
  // Switches such as this one are on only for the exact value "1"; "true" or "yes" leaves them
  // off. Warnings from the parse travel in the config, and run_relay logs them.
  config.extra_hosts = parse_extra_hosts(env("KORVANE_RELAY_EXTRA_REDIRECT_HOSTS").value_or(""),
                                         env("KORVANE_RELAY_ALLOW_WILDCARD_HOSTS") == "1");
  config.flush_period = parse_flush_secs(env("KORVANE_RELAY_FLUSH_SECS"));
  config.device_retention = parse_retention_days(env("KORVANE_RELAY_DEVICE_RETENTION_DAYS"), default_device_retention);
  config.usage_retention = parse_retention_days(env("KORVANE_RELAY_USAGE_RETENTION_DAYS"), default_usage_retention);
  config.drain_limit = parse_drain_secs(env("KORVANE_RELAY_DRAIN_SECS"));
  config.admin_bind = non_empty(env("KORVANE_RELAY_ADMIN_BIND"));
  config.admin_may_be_public = env("KORVANE_RELAY_ADMIN_ALLOW_PUBLIC") == "1";
  config.document_ca_file = non_empty(env("KORVANE_RELAY_CIMD_CA_FILE"));
  config.documents_from_loopback = env("KORVANE_RELAY_CIMD_ALLOW_LOOPBACK") == "1";
  // Compares against the base URL read above, so it must come after that assignment.
  if (config.documents_from_loopback && !is_loopback_base_url(config.base_url)) {
    return StartupError{quote_for_diagnostic(
        "KORVANE_RELAY_CIMD_ALLOW_LOOPBACK=1 is only for a relay whose KORVANE_RELAY_BASE_URL is on loopback "
        "(tests and private set-ups); a public relay must never read client metadata documents from loopback")};
  }
  if (const auto store = non_empty(env("KORVANE_RELAY_STORE"))) {
    constexpr std::string_view sqlite_scheme = "sqlite:";
    if (is_postgres_uri(*store)) {
      auto cluster = read_cluster_config(env, *store);
      if (!cluster.ok()) return std::move(cluster).error();
      config.cluster = std::move(cluster).value();
    } else if (store->starts_with(sqlite_scheme) && store->size() > sqlite_scheme.size()) {
      config.sqlite_path = store->substr(sqlite_scheme.size());
    } else {
      // The rejected value may be a URI with a password in it, so it is masked before being
      // quoted.
      return StartupError{quote_for_diagnostic(
          "KORVANE_RELAY_STORE must be empty (records in memory), sqlite:PATH (records in the SQLite database at "
          "PATH) or postgresql://… (records in PostgreSQL, shared by several relays), not " + uri_for_log(*store))};
    }
  }
  // Reports cluster settings that would otherwise have no effect, such as a hop address on a relay
  // that keeps its records in SQLite.
  if (!config.cluster) {
    for (const std::string_view name : cluster_variables) {
      if (non_empty(env(name))) {
        return StartupError{quote_for_diagnostic(std::string(name) +
                                                 " is for relays that share their records in PostgreSQL; set "
                                                 "KORVANE_RELAY_STORE=postgresql://… with it, or unset it")};
      }
    }
  }
  return config;
}

std::string uri_for_log(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = std::min(uri.find_first_of("/?#", authority_start), uri.size());
  // Takes the last "@" before the path, so an unescaped "@" inside the password does not leave its
  // tail visible.
  const auto at = uri.substr(0, authority_end).rfind('@');
  std::string shown(uri);
  if (at != std::string_view::npos && at > authority_start) {
    // The first colon after the scheme ends the user name. With a user name alone there is no
    // colon before the "@", and nothing is replaced.
    const auto colon = uri.substr(0, at).find(':', authority_start);
    if (colon != std::string_view::npos) shown.replace(colon + 1, at - colon - 1, "***");
  }
  // Searches the copy, because the replacement above may have shifted positions. The 9 is the
  // length of "password=", and the value runs to the next "&" or the end.
  if (const auto password = shown.find("password="); password != std::string::npos) {
    const auto value_end = std::min(shown.find('&', password), shown.size());
    shown.replace(password + 9, value_end - password - 9, "***");
  }
  return shown;
}

// The result is a view into the argument, so the caller must keep that text alive. Text made only
// of slashes becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::chrono::seconds parse_flush_secs(const std::optional<std::string>& value) {
  const auto seconds = positive_whole_number(value);
  if (!seconds) return default_flush_period;
  // Beyond what a duration in seconds can hold, the period is as good as never.
  constexpr auto longest = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  // The limit is applied while the number is still unsigned; casting a larger one first could turn
  // it negative.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*seconds, longest)));
}

std::chrono::days parse_retention_days(const std::optional<std::string>& value, std::chrono::days otherwise) {
  // Longer is as good as forever, and still fits the clocks' arithmetic.
  constexpr std::uint64_t longest = 36'500;
  // Zero is not a positive number, so "0" gives the default and does not switch retention off.
  // "40000" is shortened to 36500.
  const auto days = positive_whole_number(value);
  if (!days) return otherwise;
  return std::chrono::days(static_cast<std::chrono::days::rep>(std::min(*days, longest)));
}

// Absent, zero or malformed values give the default, and larger ones are lowered to the longest
// limit allowed.
std::chrono::seconds parse_drain_secs(const std::optional<std::string>& value) {
  const auto seconds = positive_whole_number(value);
  if (!seconds) return default_drain_limit;
  constexpr auto longest = static_cast<std::uint64_t>(longest_drain_limit.count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*seconds, longest)));
}

// Wraps the message in double quotes and escapes quotes, backslashes and control characters, so a
// configured value containing a newline still gives a one-line diagnostic.
std::string quote_for_diagnostic(std::string_view message) {
  std::string quoted = "\"";
  for (char ch : message) {
    // Where char is signed, the bytes of multi-byte UTF-8 characters are negative and would pass
    // the control-character test below. As unsigned values they are copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u{%x}", c);
          quoted += escape;
        } else {
          quoted.push_back(ch);
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace korvane
