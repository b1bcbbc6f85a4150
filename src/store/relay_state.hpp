#pragma once

#include "http/document_cache.hpp"
#include "http/metadata_fetcher.hpp"
#include "store/backend.hpp"
#include "store/device_links.hpp"
#include "store/device_registry.hpp"
#include "store/extra_hosts.hpp"
#include "store/hop_peers.hpp"
#include "store/live_caches.hpp"
#include "store/rate_windows.hpp"
#include "store/relay_metrics.hpp"
#include "store/reply_digests.hpp"
#include "store/session_table.hpp"
#include "store/usage.hpp"
#include "util/clock.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The process's live state: what belongs to the connections this process holds. Each store has a
// lock of its own, held only for single operations on it; the stores sit on separate cache lines,
// since every request visits several of them from the runtimes' threads.
struct Local {
  alignas(64) DeviceLinks links;
  alignas(64) SessionTable sessions;
  alignas(64) UsageCounters usage;
  alignas(64) RateWindows windows;
  alignas(64) ReplyDigestTable reply_digests;
  alignas(64) LiveCaches live_caches;
};

using SessionKey = std::array<unsigned char, 32>;

// How long a forwarded request waits for the device's answer.
inline constexpr std::chrono::milliseconds device_reply_wait{30'000};
// A device that does not take a frame within this time is cut off.
inline constexpr std::chrono::milliseconds device_send_time_limit{10'000};

inline constexpr std::string_view default_connect_url = "https://korvane.app/connect/";
inline constexpr std::string_view default_live_url = "https://live.korvane.app";

// What every handler, device task and the background task receive. Copies share everything
// but the three addresses.
struct RelayState {
  std::string base_url;
  std::string connect_url;
  std::shared_ptr<const SessionKey> session_key;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<DeviceRegistry> registry;
  // Set when other relays serve the same address: how requests are passed on to them.
  std::shared_ptr<HopPeers> hops;
  std::shared_ptr<Local> local;
  std::shared_ptr<RelayMetrics> metrics;
  std::string live_url;
  std::shared_ptr<Clock> clock;
  // The operator's extra redirect hosts.
  std::shared_ptr<const std::vector<HostPattern>> extra_hosts;
  // Where the metadata documents of clients known by URL are read from, and the good ones kept.
  std::shared_ptr<http::MetadataFetcher> metadata_fetcher;
  std::shared_ptr<http::DocumentCache> client_documents;
  // How long a forwarded request waits for its device, and how long a device may take to accept
  // a frame; tests shorten them.
  std::chrono::milliseconds device_wait = device_reply_wait;
  std::chrono::milliseconds device_send_limit = device_send_time_limit;
};

// A new state with the in-memory back end, alone at its address, empty stores and a fresh session key.
RelayState memory(std::string_view base_url);

}  // namespace korvane
