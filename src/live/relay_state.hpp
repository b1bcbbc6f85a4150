#pragma once

#include "config/extra_hosts.hpp"
#include "http/document_cache.hpp"
#include "http/metadata_fetcher.hpp"
#include "live/device_links.hpp"
#include "live/hop_peers.hpp"
#include "live/lifecycle.hpp"
#include "live/rate_windows.hpp"
#include "live/relay_metrics.hpp"
#include "live/reply_digests.hpp"
#include "live/session_table.hpp"
#include "live/usage.hpp"
#include "records/backend.hpp"
#include "records/device_registry.hpp"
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
struct LiveStores {
  alignas(64) DeviceLinks links;
  alignas(64) SessionTable sessions;
  alignas(64) UsageCounters usage;
  alignas(64) RateWindows windows;
  alignas(64) ReplyDigestTable reply_digests;
  alignas(64) RelayLifecycle lifecycle;
};

using SessionKey = std::array<unsigned char, 32>;

// How long a forwarded request waits for the device's answer.
inline constexpr std::chrono::milliseconds device_reply_wait{30'000};
// A device that does not take a frame within this time is cut off.
inline constexpr std::chrono::milliseconds device_send_time_limit{10'000};

// How long a forwarded request waits for its device's answer, and how long a device may take to
// accept a frame; tests shorten them.
struct DeviceWaits {
  std::chrono::milliseconds reply = device_reply_wait;
  std::chrono::milliseconds send = device_send_time_limit;
};

// The relay's state. It is built once at start and then shared, read-only, by every handler, link
// task and background task as one `std::shared_ptr<const RelayState>`; the stores it points to take
// their own locks. Copies share everything but the base address.
struct RelayState {
  std::string base_url;
  std::shared_ptr<const SessionKey> session_key;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<DeviceRegistry> registry;
  // Set when other relays serve the same address: how requests are passed on to them.
  std::shared_ptr<HopPeers> hops;
  std::shared_ptr<LiveStores> live;
  std::shared_ptr<RelayMetrics> metrics;
  std::shared_ptr<Clock> clock;
  // The operator's extra redirect hosts.
  std::shared_ptr<const std::vector<HostPattern>> extra_hosts;
  // Where the metadata documents of clients known by URL are read from, and the good ones kept.
  std::shared_ptr<http::MetadataFetcher> metadata_fetcher;
  std::shared_ptr<http::DocumentCache> client_documents;
  DeviceWaits device_waits{};
};

// A new state with the in-memory back end, alone at its address, empty stores and a fresh session key.
RelayState memory(std::string_view base_url);

}  // namespace korvane
