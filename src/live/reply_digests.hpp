#pragma once

#include "util/brief_mutex.hpp"
#include "util/crypto.hpp"
#include "util/keyed_hash.hpp"

#include <atomic>
#include <string>
#include <string_view>

namespace korvane {

enum class SavedAnswer { initialize, tools };

// What became of a device's answers on one of its links. Each answer is saved at least once per
// link, so that the store's copy counts as recent for as long as the device keeps coming back; an
// answer too large to save is logged once.
struct LinkAnswerNotes {
  std::atomic<bool> initialize_saved{false};
  std::atomic<bool> tools_saved{false};
  std::atomic<bool> oversized_logged{false};
};

// The SHA-256 digests of each device's last "initialize" and "tools/list" results, so that an
// unchanged answer is not saved again.
class ReplyDigestTable {
 public:
  // Records the digest; whether it differs from the one recorded before.
  bool replace(std::string_view device_id, SavedAnswer answer, const Sha256Digest& digest);

 private:
  struct Digests {
    Sha256Digest initialize{};
    Sha256Digest tools{};
  };

  BriefMutex mutex_;
  KeyedMap<std::string, Digests> digests_;
};

}  // namespace korvane
