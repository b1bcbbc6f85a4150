/*
 * Keeps saved answers in memory by recency: order_ holds the entries and entries_ maps a device id
 * to its place in that list, which works because list iterators stay valid while other entries
 * move or go. A store read goes find(), ticket(), the read, then keep(); forget() and merge()
 * raise changes_, which makes an earlier ticket stale. One mutex guards all of it, and store() and
 * erase() expect it to be held already.
 */
#include "records/saved_answer_cache.hpp"

#include <mutex>

namespace korvane {
namespace {

// What a kept entry costs beyond its texts: the list node, the map's node and bucket, the strings.
constexpr std::size_t entry_overhead_bytes = 256;

}  // namespace

std::size_t SavedAnswerCache::size_of(const Entry& entry) {
  return entry_overhead_bytes + entry.device_id.size() + entry.answers.initialize_result.value_or("").size() +
         entry.answers.tools_result.value_or("").size();
}

std::optional<SavedAnswers> SavedAnswerCache::find(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(device_id);
  if (found == entries_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, found->second);
  return found->second->answers;
}

std::uint64_t SavedAnswerCache::ticket() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void SavedAnswerCache::keep(std::string device_id, SavedAnswers answers, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  // One counter serves all devices, so a change to another device's answers also discards this
  // read; the next lookup reads the store again.
  if (ticket != changes_) return;
  store(Entry{std::move(device_id), std::move(answers)});
}

void SavedAnswerCache::forget(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  ++changes_;
  if (const auto found = entries_.find(device_id); found != entries_.end()) erase(found->second);
}

void SavedAnswerCache::merge(std::string device_id, SavedAnswers answers) {
  std::lock_guard lock(mutex_);
  ++changes_;
  Entry merged{std::move(device_id), {}};
  if (const auto found = entries_.find(merged.device_id); found != entries_.end()) {
    merged.answers = std::move(found->second->answers);
    erase(found->second);
  }
  if (answers.initialize_result) merged.answers.initialize_result = std::move(answers.initialize_result);
  if (answers.tools_result) merged.answers.tools_result = std::move(answers.tools_result);
  store(std::move(merged));
}

std::size_t SavedAnswerCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// Eviction stops at one entry, so the newest stays even when it alone exceeds the budget.
void SavedAnswerCache::store(Entry entry) {
  if (const auto found = entries_.find(entry.device_id); found != entries_.end()) erase(found->second);
  bytes_ += size_of(entry);
  order_.push_front(std::move(entry));
  entries_.emplace(order_.front().device_id, order_.begin());
  while (bytes_ > budget_bytes_ && order_.size() > 1) erase(std::prev(order_.end()));
}

void SavedAnswerCache::erase(Order::iterator entry) {
  bytes_ -= size_of(*entry);
  // The key is read from the list node, so the map entry must go before the node does.
  entries_.erase(entry->device_id);
  order_.erase(entry);
}

}  // namespace korvane
