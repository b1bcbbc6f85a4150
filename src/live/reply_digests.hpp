#pragma once

#include "util/brief_mutex.hpp"
#include "util/crypto.hpp"
#include "util/keyed_hash.hpp"

#include <string>
#include <string_view>

namespace korvane {

enum class SavedAnswer { initialize, tools };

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
