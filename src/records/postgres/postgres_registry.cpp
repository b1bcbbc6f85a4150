/*
 * Records in shared tables which relay holds each device's link, and tells the relays of one
 * database about each other's claims. Claims, releases and lookups run as jobs on the pool, while
 * two background coroutines write heartbeats and listen for notifications on a connection of their
 * own. A holder counts only while its relay's heartbeat is fresh, so the heartbeat row gives
 * meaning to the claim rows. Failed claims, the timers and the listening connection belong to the
 * pool's thread, so work from elsewhere is posted there. On destruction the background loops end
 * first, and only then is the farewell heartbeat written.
 */
#include "records/postgres/postgres_registry.hpp"

#include "records/postgres/postgres_backend.hpp"
#include "records/stored_values.hpp"
#include "util/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace korvane {
namespace {

namespace net = boost::asio;
namespace json = boost::json;

// Every relay of the database has to use the same name, and `deliver_claim` reads the JSON that
// `announce_claim` sends on it.
constexpr std::string_view claims_channel = "korvane_device_claimed";
constexpr std::chrono::seconds listen_retry_period{1};
// How long the listening connection waits for a notification before it asks the server whether it
// is still there.
constexpr std::chrono::seconds listen_quiet_limit{5};

std::int64_t milliseconds(std::chrono::seconds span) { return std::chrono::milliseconds(span).count(); }

}  // namespace

// The timers and the listening connection are built from `pool_`, so `pool_` must stay declared
// before them in the class.
PostgresRegistry::PostgresRegistry(std::shared_ptr<postgres::Pool> pool, std::string relay_id, std::string hop_url,
                                   ClaimedElsewhere on_claimed_elsewhere, HeldLinks held_links,
                                   TokenNews token_news, std::shared_ptr<Clock> clock)
    : pool_(std::move(pool)),
      relay_id_(std::move(relay_id)),
      hop_url_(std::move(hop_url)),
      on_claimed_elsewhere_(std::move(on_claimed_elsewhere)),
      held_links_(std::move(held_links)),
      token_news_(std::move(token_news)),
      clock_(std::move(clock)),
      beat_timer_(pool_->context()),
      retry_timer_(pool_->context()),
      listener_(pool_->context(), pool_->uri()) {
  // Written before the loops start and before anyone can claim through this object: `find_holder`
  // joins the holder with its relay's row, so a claim without a heartbeat would be invisible to
  // the other relays.
  auto first_beat = [this, now_ms = wall_ms(*clock_, clock_->now())](Connection& connection) {
    return write_heartbeat(connection, now_ms);
  };
  // A failure is logged by the pool; the next beat tries again.
  pool_->run_and_wait(StoreOperation::heartbeat, std::move(first_beat));
  for (auto task : {&PostgresRegistry::keep_beating, &PostgresRegistry::keep_listening}) {
    // Counted before the coroutine is spawned, so that the destructor cannot find the count at
    // zero while a loop is still to run.
    background_.add();
    auto finished = [this](std::exception_ptr failure) {
      if (failure) LogTaskFailure{"device registry"}(failure);
      background_.done();
    };
    // The loops use `this` without owning it; the destructor's wait is what keeps the object alive
    // for them.
    net::co_spawn(pool_->context(), (this->*task)(), std::move(finished));
  }
}

PostgresRegistry::~PostgresRegistry() {
  // Posted because the timers, the listener and `stopping_` may be touched on the pool's thread
  // only. The destructor must therefore run on another thread, or it would wait for work that its
  // own thread has to do.
  net::post(pool_->context(), [this] { stop(); });
  background_.wait_until_none();
  // Set once no loop is left and before the farewell is written, which reads it. It is atomic
  // because it is set here outside the pool's thread.
  leaving_ = true;
  auto farewell = [this, now_ms = wall_ms(*clock_, clock_->now())](Connection& connection) {
    return write_heartbeat(connection, now_ms);
  };
  // A failure is logged by the pool; the other relays stop counting on this one once its heartbeat
  // is old.
  pool_->run_and_wait(StoreOperation::heartbeat, std::move(farewell));
}

// The flag is set before the waits are broken off, so that a loop that wakes sees it and ends
// instead of starting another round.
void PostgresRegistry::stop() {
  stopping_ = true;
  beat_timer_.cancel();
  retry_timer_.cancel();
  listener_.close();
}

// The job copies both strings, so they are still whole in the handler below, which moves them into
// the posted retry.
net::awaitable<void> PostgresRegistry::claim(std::string device_id, std::string epoch) {
  auto announce = [this, device_id, epoch](Connection& connection) {
    return announce_claim(connection, device_id, epoch);
  };
  try {
    co_await pool_->run(StoreOperation::claim_device, std::move(announce));
  } catch (const StoreUnavailable&) {
    // Posted before the link can be released, which posts after it.
    net::post(pool_->context(), [this, device_id = std::move(device_id), epoch = std::move(epoch)] {
      keep_failed_claim(device_id, epoch);
    });
    // The caller still learns that the claim was not recorded, although it will be tried again.
    throw;
  }
}

// Keeps the greatest epoch for each device, whatever order the failures arrive in: if the claims
// of epochs "01B" and then "01A" fail, "01B" stays and the older link is not announced again.
void PostgresRegistry::keep_failed_claim(const std::string& device_id, const std::string& epoch) {
  const auto [kept, added] = failed_claims_.try_emplace(device_id, epoch);
  if (!added && kept->second < epoch) kept->second = epoch;
}

// The epoch must match, so that releasing an old link does not drop the pending claim of the
// device's newer one.
void PostgresRegistry::forget_failed_claim(const std::string& device_id, const std::string& epoch) {
  const auto failed = failed_claims_.find(device_id);
  if (failed != failed_claims_.end() && failed->second == epoch) failed_claims_.erase(failed);
}

net::awaitable<void> PostgresRegistry::announce_again(Connection& connection, std::string device_id,
                                                      std::string epoch) {
  // Looked up again because the job may have waited in the pool since the list was copied, and the
  // link may have been released or replaced meanwhile.
  const auto failed = failed_claims_.find(device_id);
  if (failed == failed_claims_.end() || failed->second != epoch) co_return;
  co_await announce_claim(connection, device_id, epoch);
  // Searches the map anew instead of using `failed`, since the map can change while the claim is
  // being written.
  forget_failed_claim(device_id, epoch);
}

net::awaitable<void> PostgresRegistry::announce_failed_claims() {
  // Works on a copy because other handlers may add or erase failed claims at each `co_await`.
  std::vector<std::pair<std::string, std::string>> failed(failed_claims_.begin(), failed_claims_.end());
  for (auto& [device_id, epoch] : failed) {
    auto announce = [this, device_id = std::move(device_id), epoch = std::move(epoch)](Connection& connection) {
      return announce_again(connection, device_id, epoch);
    };
    try {
      co_await pool_->run(StoreOperation::claim_device, std::move(announce));
    } catch (const StoreUnavailable&) {
      co_return;  // logged by the pool; tried again after the next heartbeat
    }
  }
}

// The notification is selected from the rows the upsert returns. When the stored epoch is the same
// or newer, nothing is returned and nothing announced, so repeating a claim that already landed
// does no harm.
net::awaitable<void> PostgresRegistry::announce_claim(Connection& connection, std::string device_id,
                                                      std::string epoch) {
  // `relay_id` lets a relay recognise its own claim when the notification comes back to it.
  const std::string payload =
      json::serialize(json::object{{"device_id", device_id}, {"epoch", epoch}, {"relay_id", relay_id_}});
  // The row and the notification go together: the notification is delivered when the row commits.
  // A claim never takes the row from a newer link: epochs are ULIDs, ordered as the links began.
  co_await connection.query(
      "WITH claimed AS (INSERT INTO device_holders (device_id, relay_id, epoch) VALUES ($1, $2, $3) "
      "ON CONFLICT (device_id) DO UPDATE SET relay_id = excluded.relay_id, epoch = excluded.epoch "
      "WHERE device_holders.epoch < excluded.epoch "
      "RETURNING device_id) SELECT pg_notify($4, $5) FROM claimed",
      device_id, relay_id_, epoch, claims_channel, payload);
}

net::awaitable<void> PostgresRegistry::release(std::string device_id, std::string epoch) {
  // Drops a pending retry on the pool's thread, so that a link already released is not claimed
  // again after the next heartbeat. The strings are copied here because the job below takes the
  // originals.
  net::post(pool_->context(), [this, device_id, epoch] { forget_failed_claim(device_id, epoch); });
  auto remove = [this, device_id = std::move(device_id), epoch = std::move(epoch)](Connection& connection) {
    return remove_holder(connection, device_id, epoch);
  };
  try {
    co_await pool_->run(StoreOperation::release_device, std::move(remove));
  } catch (const StoreUnavailable&) {
    // Logged by the pool.
  }
}

net::awaitable<void> PostgresRegistry::remove_holder(Connection& connection, std::string device_id,
                                                     std::string epoch) {
  // Matching the relay and the epoch as well as the device leaves a newer claim alone: if this
  // relay releases epoch "01A" after another took the device with "01B", no row is deleted.
  co_await connection.query("DELETE FROM device_holders WHERE device_id = $1 AND relay_id = $2 AND epoch = $3",
                            device_id, relay_id_, epoch);
}

// With the clock at 100000 ms and a lifetime of 10 s this gives 90000, and only later heartbeats
// count. Heartbeats carry the time of the relay that wrote them, so the relays' clocks must agree
// to well within the lifetime. At one beat every 2 s, a few may fail before a relay counts as
// gone.
std::int64_t PostgresRegistry::fresh_after_ms() const {
  return wall_ms(*clock_, clock_->now()) - milliseconds(relay_heartbeat_lifetime);
}

net::awaitable<std::optional<RemoteHolder>> PostgresRegistry::remote_holder(std::string device_id,
                                                                            HolderLookup lookup) {
  auto find = [this, device_id, fresh_after = fresh_after_ms()](Connection& connection) {
    return find_holder(connection, device_id, fresh_after);
  };
  // Taken before the query, so that the time spent waiting for the database counts towards the age
  // of the answer.
  const Instant now = clock_->now();
  const auto cached = holders_.find(device_id, now);
  // Any other value of `lookup` goes to the database even when a fresh answer is at hand.
  if (cached && cached->fresh && lookup == HolderLookup::cached) co_return cached->holder;
  try {
    std::optional<RemoteHolder> holder = co_await pool_->run(StoreOperation::find_holder, std::move(find));
    // The absence of a holder is learnt too, so a device that no other relay holds is not looked
    // up each time.
    holders_.learn(device_id, holder, now);
    co_return holder;
  } catch (const StoreUnavailable&) {
    // The old answer is used here even if it is no longer fresh.
    co_return cached ? cached->holder : std::nullopt;
  }
}

net::awaitable<std::optional<RemoteHolder>> PostgresRegistry::find_holder(Connection& connection,
                                                                          std::string device_id,
                                                                          std::int64_t fresh_after_ms) {
  // Yields nothing when this relay is the holder itself or when the holder's heartbeat is too old.
  // A relay that is leaving is still returned, with its flag, so that the caller can tell the two
  // cases apart. There is at most one row, since `device_holders` keeps one for each device.
  const postgres::Rows holder = co_await connection.query(
      "SELECT r.relay_id, r.hop_url, r.leaving FROM device_holders h JOIN relays r ON r.relay_id = h.relay_id "
      "WHERE h.device_id = $1 AND h.relay_id <> $2 AND r.heartbeat_at > to_timestamp($3::bigint / 1000.0)",
      device_id, relay_id_, fresh_after_ms);
  if (holder.empty()) co_return std::nullopt;
  // PostgreSQL writes a true boolean as "t" in text form.
  co_return RemoteHolder{
      .relay_id = holder.text(0, 0), .hop_url = holder.text(0, 1), .leaving = holder.text(0, 2) == "t"};
}

net::awaitable<void> PostgresRegistry::leave() {
  // Set before the beat is queued, so that a periodic beat that gets in first already carries it.
  leaving_ = true;
  auto beat = [this, now_ms = wall_ms(*clock_, clock_->now())](Connection& connection) {
    return write_heartbeat(connection, now_ms);
  };
  try {
    // Beats at once instead of leaving the news to the next periodic beat, up to 2 s away.
    co_await pool_->run(StoreOperation::heartbeat, std::move(beat));
  } catch (const StoreUnavailable& failure) {
    log_line("the other relays are not yet told that this relay leaves: ", outside(failure.what()),
             "; its next heartbeat tells them");
  }
}

net::awaitable<bool> PostgresRegistry::others_serving() {
  auto find = [this, fresh_after = fresh_after_ms()](Connection& connection) {
    return find_others_serving(connection, fresh_after);
  };
  try {
    co_return co_await pool_->run(StoreOperation::find_peers, std::move(find));
  } catch (const StoreUnavailable&) {
    // The caller cannot tell this from a database that has no other serving relay.
    co_return false;  // logged by the pool
  }
}

net::awaitable<bool> PostgresRegistry::find_others_serving(Connection& connection, std::int64_t fresh_after_ms) {
  const postgres::Rows serving = co_await connection.query(
      "SELECT count(*) FROM relays WHERE relay_id <> $1 AND NOT leaving "
      "AND heartbeat_at > to_timestamp($2::bigint / 1000.0)",
      relay_id_, fresh_after_ms);
  co_return serving.integer(0, 0) > 0;
}

// Heartbeats go one after another on the registry's connection, each reading whether this relay
// leaves as it is written: once `leave` set it, no heartbeat says otherwise.
net::awaitable<void> PostgresRegistry::write_heartbeat(Connection& connection, std::int64_t now_ms) {
  // The update overwrites `leaving` as well, so a relay that starts again under the same id clears
  // the flag its farewell left behind.
  co_await connection.query(
      "INSERT INTO relays (relay_id, hop_url, heartbeat_at, leaving) "
      "VALUES ($1, $2, to_timestamp($3::bigint / 1000.0), $4::boolean) "
      "ON CONFLICT (relay_id) DO UPDATE SET hop_url = excluded.hop_url, heartbeat_at = excluded.heartbeat_at, "
      "leaving = excluded.leaving",
      relay_id_, hop_url_, now_ms, leaving_.load() ? "true" : "false");
}

net::awaitable<void> PostgresRegistry::keep_beating() {
  while (!stopping_) {
    // The wait comes first because the constructor has already written a heartbeat.
    beat_timer_.expires_after(relay_heartbeat_period);
    // `as_tuple` returns a cancelled wait as a value instead of throwing, so that `stop` ends the
    // loop quietly.
    co_await beat_timer_.async_wait(net::as_tuple(net::use_awaitable));
    if (stopping_) co_return;
    auto beat = [this, now_ms = wall_ms(*clock_, clock_->now())](Connection& connection) {
      return write_heartbeat(connection, now_ms);
    };
    try {
      co_await pool_->run(StoreOperation::heartbeat, std::move(beat));
    } catch (const StoreUnavailable&) {
      continue;  // logged by the pool; the next beat tries again
    }
    // Reached only after a heartbeat landed, which shows that the database is answering again.
    co_await announce_failed_claims();
  }
}

// `listen` does not return by itself: it ends with an exception, when the connection fails or
// `stop` closes it. The check after the handler tells the two apart.
net::awaitable<void> PostgresRegistry::keep_listening() {
  while (!stopping_) {
    try {
      co_await listen();
    } catch (const std::exception&) {
      // The pool's jobs log the database's absence; listening starts again when it is back.
      listener_.close();
    }
    if (stopping_) co_return;
    // The pause keeps an unreachable database from being tried in a tight loop.
    retry_timer_.expires_after(listen_retry_period);
    co_await retry_timer_.async_wait(net::as_tuple(net::use_awaitable));
  }
}

// The order closes the gap left by a lost connection. Both channels are listened to first, and
// only then are cached tokens and holders dropped and the held links compared. A change committed
// before LISTEN is covered by that clean-up, and a later one arrives as a notification; the other
// way round, a change in between would be missed.
net::awaitable<void> PostgresRegistry::listen() {
  co_await listener_.ensure_open();
  const std::string listen_claims = "LISTEN " + std::string(claims_channel);
  co_await listener_.query(listen_claims);
  const std::string listen_revocations = "LISTEN " + std::string(revocations_channel);
  co_await listener_.query(listen_revocations);
  token_news_.listening();
  holders_.forget_all();
  try {
    co_await close_links_claimed_meanwhile();
  } catch (const postgres::Failure& failure) {
    // Refused rather than lost, the lookup would be refused again: the connection listens on.
    if (failure.connection_lost()) throw;
    log_line("the links of this relay that others claimed while it did not listen are unknown: ",
             outside(failure.what()));
  }
  for (;;) {
    // An empty result means that nothing came within the quiet limit. The query that follows then
    // throws if the connection is gone, which takes control back to `keep_listening`.
    const std::vector<Connection::Notification> notifications = co_await listener_.notifications(listen_quiet_limit);
    // Listening again costs the server nothing and shows that the connection still stands.
    if (notifications.empty()) co_await listener_.query(listen_revocations);
    for (const Connection::Notification& notification : notifications) {
      // Only two channels are listened to, so anything else is a revocation, whose payload is the
      // token's digest in hex. A payload that is not such a digest is ignored.
      if (notification.channel == claims_channel) {
        deliver_claim(notification.payload);
      } else if (const auto revoked = digest_of_hex(notification.payload)) {
        token_news_.revoked(*revoked);
      }
    }
  }
}

// A claim committed before the connection listened was announced to nobody here; one committed
// since is announced to it as well, and closing a link twice closes it once.
net::awaitable<void> PostgresRegistry::close_links_claimed_meanwhile() {
  const std::vector<std::pair<std::string, std::string>> held = held_links_();
  if (held.empty()) co_return;
  // All the links travel as one JSON parameter, such as [{"device_id":"d1","epoch":"01A"}], so a
  // single query checks them however many there are.
  json::array links;
  links.reserve(held.size());
  for (const auto& [device_id, epoch] : held) links.push_back(json::object{{"device_id", device_id}, {"epoch", epoch}});
  // Returns only devices that another relay holds with a later epoch. If this relay holds d1 at
  // "01A" and the table names another relay at "01B", d1 is reported with "01B".
  const postgres::Rows newer = co_await listener_.query(
      "SELECT h.device_id, h.epoch FROM jsonb_to_recordset($1::jsonb) AS held (device_id TEXT, epoch TEXT) "
      "JOIN device_holders h ON h.device_id = held.device_id WHERE h.relay_id <> $2 AND h.epoch > held.epoch",
      json::serialize(links), relay_id_);
  for (int row = 0; row < newer.size(); ++row) tell_claimed_elsewhere(newer.text(row, 0), newer.text(row, 1));
}

void PostgresRegistry::deliver_claim(const std::string& payload) {
  boost::system::error_code error;
  const json::value parsed = json::parse(payload, error);
  // A payload that is not a JSON object is dropped, so that it cannot end the listening loop.
  if (error || !parsed.is_object()) return;
  const json::object& claim = parsed.get_object();
  // Done before the check for this relay's own claims, because those too make a cached remote
  // holder out of date.
  holders_.forget(text_of(claim, "device_id"));
  if (text_of(claim, "relay_id") == relay_id_) return;
  tell_claimed_elsewhere(text_of(claim, "device_id"), text_of(claim, "epoch"));
}

// An exception from the callback stops here. Otherwise it would leave `listen`, close the
// connection and lose the notifications still to be delivered from the same batch.
void PostgresRegistry::tell_claimed_elsewhere(const std::string& device_id, const std::string& epoch) {
  try {
    on_claimed_elsewhere_(device_id, epoch);
  } catch (const std::exception& failure) {
    log_line("a claim by another relay was not handled: ", outside(failure.what()));
  }
}

}  // namespace korvane
