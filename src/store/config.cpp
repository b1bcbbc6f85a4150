/*
 * Turns environment variables into a `Config`, or into a quoted message that says why the start is
 * refused. `read_config` takes its lookup as a parameter and goes through the settings in turn,
 * returning at the first one it refuses. Some bad values do not stop the start: an address without
 * a web scheme is left unset, and an unreadable flush period becomes the default.
 */
#include "store/config.hpp"

#include "util/utf8.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace korvane {
namespace {

bool has_web_scheme(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

// Lets a variable that is set but empty count as not set.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> read_env(std::string_view name) {
  // `getenv` needs a terminated string, which a view does not guarantee, hence the copy. A value
  // that is not valid UTF-8 is treated as unset.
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

  // A connect address keeps its trailing slashes, unlike the base and live addresses.
  if (auto connect = env("KORVANE_RELAY_CONNECT_URL"); connect && has_web_scheme(*connect)) {
    config.connect_url = std::move(connect);
  }
  if (const auto live = env("KORVANE_RELAY_LIVE_URL")) {
    // The view points into `live`, so it is copied into the configuration before `live` goes out
    // of scope.
    const std::string_view trimmed = without_trailing_slashes(*live);
    if (has_web_scheme(trimmed)) config.live_url = std::string(trimmed);
  }

  const bool api_base = non_empty(env("KORVANE_RELAY_API_BASE")).has_value();
  const bool service_secret = non_empty(env("KORVANE_RELAY_SERVICE_SECRET")).has_value();
  // Both being set is refused first, so the inequality test below catches exactly the case of one
  // without the other. With neither, the start goes on.
  if (api_base && service_secret) {
    return StartupError{quote_for_diagnostic(
        "this build has no account mode; rebuild the relay with its `relay-api` option switched on "
        "to use KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET")};
  }
  if (api_base != service_secret) {
    return StartupError{quote_for_diagnostic(
        "set both KORVANE_RELAY_API_BASE and KORVANE_RELAY_SERVICE_SECRET, or neither")};
  }
  config.extra_hosts = parse_extra_hosts(env("KORVANE_RELAY_EXTRA_REDIRECT_HOSTS").value_or(""),
                                         env("KORVANE_RELAY_ALLOW_WILDCARD_HOSTS") == "1");
  config.flush_period = parse_flush_secs(env("KORVANE_RELAY_FLUSH_SECS"));
  config.admin_bind = non_empty(env("KORVANE_RELAY_ADMIN_BIND"));
  if (const auto store = non_empty(env("KORVANE_RELAY_STORE"))) {
    constexpr std::string_view sqlite_scheme = "sqlite:";
    // The bare scheme has no path and is refused as well. "sqlite:/data/r.db" passes and leaves
    // "/data/r.db".
    if (!store->starts_with(sqlite_scheme) || store->size() == sqlite_scheme.size()) {
      return StartupError{quote_for_diagnostic("KORVANE_RELAY_STORE must be empty (records in memory) or sqlite:PATH "
                                               "(records in the SQLite database at PATH), not " + *store)};
    }
    config.sqlite_path = store->substr(sqlite_scheme.size());
  }
  return config;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::chrono::seconds parse_flush_secs(const std::optional<std::string>& value) {
  if (!value) return default_flush_period;
  std::string_view digits = *value;
  // `from_chars` accepts no plus sign, so one is removed first: "+30" gives 30, while "++30" gives
  // the default.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // The whole text has to be a number above zero. "30s", "-5", "0" and an empty value all give the
  // default, as does a number too large for 64 bits.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || seconds == 0) {
    return default_flush_period;
  }
  // Beyond what a duration in seconds can hold, the period is as good as never.
  constexpr auto longest = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds > longest ? longest : seconds));
}

std::string quote_for_diagnostic(std::string_view message) {
  std::string quoted = "\"";
  for (char ch : message) {
    // Where `char` is signed, bytes from 0x80 up would be negative and pass for control
    // characters. As unsigned they are copied unchanged, which keeps UTF-8 text whole.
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
