#include "http/document_cache.hpp"

namespace korvane::http {

std::optional<CachedDocument> DocumentCache::find(std::string_view url, Instant now) {
  std::lock_guard lock(mutex_);
  const auto found = documents_.find(url);
  if (found == documents_.end()) return std::nullopt;
  if (now >= found->second.kept_until) {
    documents_.erase(found);
    return std::nullopt;
  }
  return found->second;
}

void DocumentCache::keep(std::string url, CachedDocument document, Instant now) {
  std::lock_guard lock(mutex_);
  if (documents_.size() >= max_entries && !documents_.contains(url)) {
    erase_if(documents_, [now](const auto& entry) { return now >= entry.second.kept_until; });
    if (documents_.size() >= max_entries) documents_.clear();
  }
  documents_.insert_or_assign(std::move(url), std::move(document));
}

void DocumentCache::forget(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (const auto found = documents_.find(url); found != documents_.end()) documents_.erase(found);
}

}  // namespace korvane::http
