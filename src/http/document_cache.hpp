#pragma once

#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::http {

// A document fetched from its URL and found good, with how long it may be used.
struct CachedDocument {
  std::string body;
  // Until then it is used without asking again.
  Instant fresh_until;
  // Until then it stands in when asking again fails for a passing reason.
  Instant kept_until;
};

// Documents by their URL, each dropped once past `kept_until`. Past `max_entries`, the ones
// past that instant go first, then all. Safe to use from every runtime at once.
class DocumentCache {
 public:
  static constexpr std::size_t max_entries = 10'000;

  std::optional<CachedDocument> find(std::string_view url, Instant now);
  void keep(std::string url, CachedDocument document, Instant now);
  void forget(std::string_view url);

 private:
  std::mutex mutex_;
  KeyedMap<std::string, CachedDocument> documents_;
};

}  // namespace korvane::http
