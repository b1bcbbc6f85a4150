#pragma once

#include "records/records.hpp"
#include "util/brief_mutex.hpp"
#include "util/keyed_hash.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The largest answer a device may have saved, as its JSON text. The app's own "initialize" result
// is about 3 KiB and its "tools/list" about 31 KiB (see the compiled snapshot); 64 KiB leaves it
// room to grow, while anyone who links a device cannot make every relay keep megabytes for it. A
// larger answer is not saved: the compiled snapshot answers for the device instead.
inline constexpr std::size_t saved_answer_max_bytes = 64 * 1024;
// A device's saved answers are refreshed the first time it answers on each link; the answers of a
// device that has not answered for this long are deleted from the store.
inline constexpr std::chrono::days saved_answer_retention{180};
// How much of the saved answers a relay keeps in memory, texts and keys counted: some 700 devices
// with the app's answers. The rest are read from the store when they are needed.
inline constexpr std::size_t saved_answer_cache_bytes = 24 * 1024 * 1024;

// Devices' saved answers, least recently used dropped first once they take more than their budget
// of bytes; a device known to have none is kept too, so that asking again costs no store read.
// Safe to use from every runtime at once.
class SavedAnswerCache {
 public:
  explicit SavedAnswerCache(std::size_t budget_bytes = saved_answer_cache_bytes) : budget_bytes_(budget_bytes) {}

  // The device's answers, marked most recently used; nothing when they are not kept.
  std::optional<SavedAnswers> find(std::string_view device_id);

  // Taken before reading the store, so that what was read is not kept over a newer save.
  std::uint64_t ticket() const;
  // Keeps what the store gave, unless answers were forgotten or merged since `ticket`.
  void keep(std::string device_id, SavedAnswers answers, std::uint64_t ticket);
  // A save that the store may not have yet: the next lookup reads it.
  void forget(std::string_view device_id);
  // Replaces, in the kept answers, those that are set in `answers`.
  void merge(std::string device_id, SavedAnswers answers);

  std::size_t bytes() const;

 private:
  struct Entry {
    std::string device_id;
    SavedAnswers answers;
  };
  using Order = std::list<Entry>;

  static std::size_t size_of(const Entry& entry);
  // Under the lock: makes `entry` the most recently used and drops the least recently used over the budget.
  void store(Entry entry);
  void erase(Order::iterator entry);

  const std::size_t budget_bytes_;
  mutable BriefMutex mutex_;
  Order order_;  // most recently used first
  KeyedMap<std::string, Order::iterator> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t changes_ = 0;  // forgotten or merged answers
};

}  // namespace korvane
