#pragma once

#include "config/extra_hosts.hpp"
#include "util/result.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view default_bind = "127.0.0.1:8791";
inline constexpr std::string_view example_relay_url = "https://relay.korvane.app";
inline constexpr std::chrono::seconds default_flush_period{60};
// A device binding unused this long is dropped: the device pairs again as a new one.
inline constexpr std::chrono::days default_device_retention{180};
// Usage rows are kept this long after their hour: a year and a month, so that a month can be
// compared with the same month of the year before.
inline constexpr std::chrono::days default_usage_retention{400};
// A drain on a termination signal may take this long: a call at its 30 s limit still ends.
inline constexpr std::chrono::seconds default_drain_limit{35};
// A drain of more than an hour would only hold up a deploy.
inline constexpr std::chrono::seconds longest_drain_limit{3600};

// An environment variable; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> read_env(std::string_view name);

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

inline constexpr std::size_t min_cluster_secret_bytes = 32;

// What a relay that serves one address with others needs.
struct ClusterConfig {
  std::string postgres_uri;
  std::string secret;  // shared by every relay of the address; never logged
  std::string hop_bind;
  // How the other relays reach this one's hop listener; by default, the address it is bound to.
  std::optional<std::string> hop_url;
};

// What startup takes from the environment.
struct Config {
  std::string base_url;                    // without trailing "/"
  std::string bind;                        // as configured
  std::optional<std::string> connect_url;  // replaces the default when set
  std::optional<std::string> live_url;     // replaces the default when set
  ParsedHosts extra_hosts;                 // its warnings are logged at startup
  std::chrono::seconds flush_period = default_flush_period;
  std::chrono::days device_retention = default_device_retention;
  std::chrono::days usage_retention = default_usage_retention;
  // How long a relay with durable records may drain on a termination signal before it cuts what is left.
  std::chrono::seconds drain_limit = default_drain_limit;
  // The SQLite database the records live in; in memory, and lost on restart, without one.
  std::optional<std::string> sqlite_path;
  // Set when several relays share the records in PostgreSQL and serve one address.
  std::optional<ClusterConfig> cluster;
  // Where the operator's routes listen; nowhere without it. Only loopback and private addresses
  // unless the operator says that a public one is meant.
  std::optional<std::string> admin_bind;
  bool admin_may_be_public = false;
  // Extra certificate authorities for reading clients' metadata documents, and whether those may
  // be read from loopback addresses (tests and private deployments on loopback only).
  std::optional<std::string> document_ca_file;
  bool documents_from_loopback = false;
};

// Why the relay refuses to start, in the diagnostic form printed after "Error: ".
struct StartupError {
  std::string diagnostic;
};

Result<Config, StartupError> read_config(const EnvLookup& env);

// The background period: whole seconds, an optional leading "+", 60 for anything else
// (and for 0, since the period must be at least a second).
std::chrono::seconds parse_flush_secs(const std::optional<std::string>& value);
// A retention in whole days, with an optional leading "+", at most a hundred years; `otherwise`
// for anything else and for 0.
std::chrono::days parse_retention_days(const std::optional<std::string>& value, std::chrono::days otherwise);
// The drain limit: whole seconds with an optional leading "+", at most an hour; 35 for anything else
// and for 0.
std::chrono::seconds parse_drain_secs(const std::optional<std::string>& value);

std::string_view without_trailing_slashes(std::string_view text);

// The URI without its password, as logs and diagnostics may show it.
std::string uri_for_log(std::string_view uri);

// A message in double quotes with quotes, backslashes and control characters escaped.
std::string quote_for_diagnostic(std::string_view message);

}  // namespace korvane
