#pragma once

#include "http/types.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace korvane::http {

// How far the fetcher goes for one document.
struct FetchLimits {
  std::size_t max_body_bytes = 5 * 1024;
  std::size_t max_header_bytes = 8 * 1024;
  // From the start of the look-up of the name to the last byte of the body.
  std::chrono::milliseconds time_limit{5'000};
  std::size_t per_host = 2;
  std::size_t in_all = 32;
};

struct FetcherSettings {
  // A PEM file of certificate authorities trusted beside the system's own.
  std::optional<std::string> ca_file;
  // Lets fetches reach loopback addresses; only for a relay that itself runs on loopback.
  bool allow_loopback = false;
  FetchLimits limits;
};

enum class FetchFailure {
  not_https_url,     // not a plain https URL
  special_address,   // the name leads to an address that is not public
  certificate,       // the TLS handshake failed, its certificate among other reasons
  redirected,        // a 3xx answer: redirects are not followed
  not_ok,            // any other answer than 200, 5xx aside
  too_large,         // the headers or the body went over their limit
  // Passing troubles: the same fetch may work a moment later.
  busy,              // too many fetches at once, in all or to this host
  unreachable,       // the name did not resolve, or no address took the connection
  timed_out,         // the time limit passed
  server_error,      // a 5xx answer
};

// Whether the same fetch may well succeed if tried again shortly.
bool is_passing(FetchFailure failure);
std::string_view describe(FetchFailure failure);

struct FetchedDocument {
  std::string body;
  std::string cache_control;  // empty when the answer had none
};

class FetcherShared;

// Reads small documents from https URLs for the relay itself: GET with Accept: application/json,
// nothing but a 200 counts, no redirect is followed, the body is read to a few kilobytes at most,
// all within a short time. The name is resolved first and every address it gives must be public;
// the connection is then made to those very addresses, so a name that changes its answer cannot
// lead inside. Certificates are checked against the system's trust store (and the configured
// file). Runs on the caller's runtime and never blocks it; safe to use from every runtime at once.
class MetadataFetcher {
 public:
  // Fails with a reason when the CA file cannot be read.
  static Result<std::shared_ptr<MetadataFetcher>, std::string> make(FetcherSettings settings);

  net::awaitable<Result<FetchedDocument, FetchFailure>> fetch(std::string url);

  explicit MetadataFetcher(std::shared_ptr<FetcherShared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<FetcherShared> shared_;
};

}  // namespace korvane::http
