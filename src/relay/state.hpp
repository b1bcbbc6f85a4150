#pragma once

#include "device/device_link.hpp"
#include "device/live_caches.hpp"
#include "mcp/session_entry.hpp"
#include "oauth/records.hpp"
#include "relay/usage_records.hpp"
#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/keyed_hash.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane {

// A map whose keys may be chosen from outside: hashed with its own random key.
template <typename Key, typename Value>
using KeyedMap = std::unordered_map<Key, Value, KeyedHash, std::equal_to<>>;

// The OAuth and device store. Every operation takes `mutex` once, copies out and releases it;
// nothing holds it across a wait.
struct Mem {
  BriefMutex mutex;
  KeyedMap<std::string, Sha256Digest> device_secrets;
  KeyedMap<std::string, MemPairing> pairings;
  KeyedMap<std::string, MemClient> clients;
  KeyedMap<std::string, MemAuthCode> codes;
  KeyedMap<Sha256Digest, MemToken> tokens;
  KeyedMap<std::string, boost::json::value> cached_initialize;
  KeyedMap<std::string, boost::json::value> cached_tools;
  // When an insertion next drops the expired entries of `pairings` and `codes`.
  Instant next_pairing_sweep{};
  Instant next_code_sweep{};
};

// The SHA-256 digests of a device's last "initialize" and "tools/list" results.
struct ReplyDigests {
  Sha256Digest initialize{};
  Sha256Digest tools{};
};

// The process's live state. Each store has a lock of its own, held only for single operations on
// that store: every request visits several stores, and with one lock for all the runtimes'
// threads queued behind each other. The locks sit on separate cache lines for the same reason.
struct Local {
  alignas(64) BriefMutex devices_mutex;
  KeyedMap<std::string, DeviceLink> devices;

  alignas(64) BriefMutex sessions_mutex;
  KeyedMap<std::string, KeyedMap<std::string, SessionEntry>> sessions;

  alignas(64) BriefMutex usage_mutex;
  std::unordered_map<UsageKey, UsageAcc, UsageKeyHash> usage;
  // How many labels each (connection, hour) has in `usage`, keyed with an empty label; emptied with it.
  std::unordered_map<UsageKey, std::size_t, UsageKeyHash> usage_labels;

  alignas(64) BriefMutex windows_mutex;
  KeyedMap<std::string, std::deque<Instant>> windows;

  alignas(64) BriefMutex replies_mutex;
  KeyedMap<std::string, ReplyDigests> reply_digests;

  alignas(64) BriefMutex live_mutex;
  KeyedMap<std::string, LiveCredential> live_credentials;
  KeyedMap<std::string, LiveToolList> live_tool_lists;
};

// The in-memory store back end.
struct Backend {
  Mem mem;
};

using SessionKey = std::array<unsigned char, 32>;

// What every handler, device task and the background task receive. Copies share everything
// but the three addresses.
struct RelayState {
  std::string base_url;
  std::string connect_url;
  std::shared_ptr<const SessionKey> session_key;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<Local> local;
  std::string live_url;
  std::shared_ptr<Clock> clock;
  // How long a forwarded request waits for its device, and how long a device may take to accept
  // a frame; tests shorten them.
  std::chrono::milliseconds device_wait = device_reply_wait;
  std::chrono::milliseconds device_send_limit = device_send_time_limit;
};

inline constexpr std::string_view default_connect_url = "https://korvane.app/connect/";
inline constexpr std::string_view default_live_url = "https://live.korvane.app";

// A new state with empty stores and a fresh session key.
RelayState memory(std::string_view base_url);

std::string_view without_trailing_slashes(std::string_view text);

}  // namespace korvane
