#pragma once

#include "records/device_registry.hpp"
#include "records/holder_cache.hpp"
#include "records/postgres/pool.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/keyed_hash.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// How often a relay writes its heartbeat, and how old one may be before its relay counts as gone.
inline constexpr std::chrono::seconds relay_heartbeat_period{2};
inline constexpr std::chrono::seconds relay_heartbeat_lifetime{10};
// How long the rows of a relay whose heartbeat stopped are kept, with the device holders that name it.
inline constexpr std::chrono::hours relay_row_retention{1};

// Told, on the pool's thread, that another relay now holds the device's link of `epoch`.
using ClaimedElsewhere = std::function<void(std::string device_id, std::string epoch)>;
// Asked, on the pool's thread, which device links this relay holds: each device's id and its link's
// epoch.
using HeldLinks = std::function<std::vector<std::pair<std::string, std::string>>()>;
// Told, on the pool's thread, what the listening connection learns of tokens.
struct TokenNews {
  // A token was revoked through another relay.
  std::function<void(const Sha256Digest& token_digest)> revoked;
  // The connection listens, at first or again after a gap, in which revocations may have gone untold.
  std::function<void()> listening;
};

// The device registry in the PostgreSQL database the relays share. Each relay keeps a heartbeat
// row while it runs; a claim is announced to the others on a notification channel, which one
// connection of each relay listens to (again after the database comes back). That connection asks
// the server whenever it has heard nothing for a few seconds, so that a connection lost silently is
// noticed and replaced. Each time it listens again, the claims announced meanwhile are looked for
// among the links this relay holds, and the holders it learnt are asked about anew.
class PostgresRegistry final : public DeviceRegistry {
 public:
  // Writes the first heartbeat before it returns.
  PostgresRegistry(std::shared_ptr<postgres::Pool> pool, std::string relay_id, std::string hop_url,
                   ClaimedElsewhere on_claimed_elsewhere, HeldLinks held_links, TokenNews token_news,
                   std::shared_ptr<Clock> clock);
  // Stops listening and beating, and writes a last heartbeat that says this relay leaves. Its rows
  // stay: until that heartbeat is old, the others see its devices as moving rather than offline, and
  // a device's next claim replaces its row. The hourly sweep of stale records deletes them later.
  ~PostgresRegistry() override;
  PostgresRegistry(const PostgresRegistry&) = delete;
  PostgresRegistry& operator=(const PostgresRegistry&) = delete;

  // Throws `StoreUnavailable` when the database cannot record the claim now; the claim is then
  // tried again after each heartbeat that lands, until it lands too or its link is released.
  boost::asio::awaitable<void> claim(std::string device_id, std::string epoch) override;
  // A database failure is logged; the stale row then names a relay that no longer has the link.
  boost::asio::awaitable<void> release(std::string device_id, std::string epoch) override;
  // An answer is reused for a moment, and until the device is claimed again; when the database
  // cannot be asked, the last answer stands (nothing, as for an offline device, without one).
  boost::asio::awaitable<std::optional<RemoteHolder>> remote_holder(
      std::string device_id, HolderLookup lookup = HolderLookup::cached) override;
  // Every heartbeat from now on says so too.
  boost::asio::awaitable<void> leave() override;
  boost::asio::awaitable<bool> others_serving() override;

  const std::string& relay_id() const { return relay_id_; }

 private:
  using Connection = postgres::Connection;

  boost::asio::awaitable<void> announce_claim(Connection& connection, std::string device_id, std::string epoch);
  // Announces a claim that failed before, unless its link was released or relinked meanwhile.
  boost::asio::awaitable<void> announce_again(Connection& connection, std::string device_id, std::string epoch);
  boost::asio::awaitable<void> remove_holder(Connection& connection, std::string device_id, std::string epoch);
  boost::asio::awaitable<std::optional<RemoteHolder>> find_holder(Connection& connection, std::string device_id,
                                                                  std::int64_t fresh_after_ms);
  boost::asio::awaitable<bool> find_others_serving(Connection& connection, std::int64_t fresh_after_ms);
  boost::asio::awaitable<void> write_heartbeat(Connection& connection, std::int64_t now_ms);
  std::int64_t fresh_after_ms() const;

  // On the pool's thread, until `stop`.
  boost::asio::awaitable<void> keep_beating();
  // Until one fails.
  boost::asio::awaitable<void> announce_failed_claims();
  void keep_failed_claim(const std::string& device_id, const std::string& epoch);
  void forget_failed_claim(const std::string& device_id, const std::string& epoch);
  boost::asio::awaitable<void> keep_listening();
  boost::asio::awaitable<void> listen();
  boost::asio::awaitable<void> close_links_claimed_meanwhile();
  void deliver_claim(const std::string& payload);
  void tell_claimed_elsewhere(const std::string& device_id, const std::string& epoch);
  void stop();

  std::shared_ptr<postgres::Pool> pool_;
  std::string relay_id_;
  std::string hop_url_;
  ClaimedElsewhere on_claimed_elsewhere_;
  HeldLinks held_links_;
  TokenNews token_news_;
  std::shared_ptr<Clock> clock_;
  postgres::InFlight background_;
  HolderCache holders_;
  // Read by each heartbeat as it is written.
  std::atomic<bool> leaving_ = false;

  // Used on the pool's thread only.
  // The epoch of each device's latest link whose claim failed and is still to be made.
  KeyedMap<std::string, std::string> failed_claims_;
  boost::asio::steady_timer beat_timer_;
  boost::asio::steady_timer retry_timer_;
  Connection listener_;
  bool stopping_ = false;
};

}  // namespace korvane
