/*
 * Counts requests per connection, label and hour, and hands the totals on at intervals.
 * `usage_label` turns a message into a bounded label, `record_usage` adds one request under the
 * usage lock, and the background coroutine calls `take_usage_rows` at each tick and passes the
 * rows to the flush function. Taking the rows empties the counters, so each flush covers what was
 * recorded since the one before.
 */
#include "relay/usage.hpp"

#include "http/types.hpp"
#include "relay/config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace korvane {
namespace {

namespace net = boost::asio;

// Longer periods are as good as never, and would overflow the timer.
constexpr std::chrono::seconds longest_flush_period{100LL * 365 * 24 * 3600};

bool is_label_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == ':';
}

std::uint64_t current_hour() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Whole hours since the epoch, so second 7,300 falls in hour 2; a clock set before the epoch
  // counts as hour 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) / 3600;
}

bool is_error_reply(const boost::json::value& reply) {
  const boost::json::object* object = reply.if_object();
  if (object == nullptr) return false;
  if (object->contains("error")) return true;
  boost::system::error_code missing;
  // An offline device is reported inside an ordinary result, without an "error" member, so it has
  // to be looked for separately. With the error code given, a missing path yields null.
  const auto* status = reply.find_pointer("/result/structuredContent/status", missing);
  return status != nullptr && status->is_string() && status->get_string() == "device_offline";
}

net::awaitable<void> flush_periodically(RelayState state, std::chrono::seconds period, UsageFlush flush) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // Ticks are absolute times, so the time a flush takes does not shift the schedule. A tick
    // already past completes the wait at once, which is how the first flush comes immediately.
    timer.expires_at(next_tick);
    co_await timer.async_wait(http::as_result);
    flush(take_usage_rows(state));
    next_tick += period;
  }
}

}  // namespace

std::string usage_label(const boost::json::value& message) {
  const boost::json::object* object = message.if_object();
  const boost::json::value* method = object ? object->if_contains("method") : nullptr;
  std::string raw;
  if (method == nullptr || !method->is_string()) {
    raw = "response";
  } else if (method->get_string() == "tools/call") {
    boost::system::error_code missing;
    const boost::json::value* name = message.find_pointer("/params/name", missing);
    // The prefix counts towards the length limit: of 64 characters, 59 remain for the tool's name.
    raw = "tool:" + std::string(name != nullptr && name->is_string() ? std::string_view(name->get_string())
                                                                        : std::string_view("unknown"));
  } else {
    raw = method->get_string();
  }
  std::string label;
  for (char c : raw) {
    // The limit applies to kept characters. Others are dropped without a substitute, so "a b!c"
    // becomes "abc".
    if (label.size() == usage_label_characters) break;
    if (is_label_character(c)) label.push_back(c);
  }
  return label;
}

void record_usage(const RelayState& state, const Grant& grant, const std::string& label, Instant started,
                  std::size_t bytes_in, const boost::json::value* reply, std::size_t reply_bytes) {
  const bool error = reply != nullptr && is_error_reply(*reply);
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->now() - started).count();
  Local& local = *state.local;
  std::lock_guard lock(local.usage_mutex);
  UsageKey key{grant.connection, label, current_hour()};
  // A label that already has counters goes on counting under its own name, even when the
  // connection has reached its limit.
  if (!local.usage.contains(key)) {
    // The empty label makes one entry per connection and hour, which holds the number of its
    // labels.
    std::size_t& labels = local.usage_labels[UsageKey{key.connection, "", key.hour}];
    if (labels >= labels_per_connection_hour) {
      key.label = "other";
      // "other" is counted once, when it first appears. The 51st label of an hour brings it in and
      // raises the number from 50 to 51; later new labels join it and leave the number alone.
      if (!local.usage.contains(key)) ++labels;
    } else {
      ++labels;
    }
  }
  UsageAcc& counters = local.usage[key];
  counters.calls += 1;
  counters.errors += error ? 1 : 0;
  counters.bytes_in += bytes_in;
  counters.bytes_out += reply_bytes;
  // A negative latency counts as zero, since converting it to unsigned would add a huge number.
  counters.latency_ms += latency < 0 ? 0 : static_cast<std::uint64_t>(latency);
}

std::vector<boost::json::object> take_usage_rows(const RelayState& state) {
  decltype(Local::usage) taken;
  {
    std::lock_guard lock(state.local->usage_mutex);
    // The swap keeps the lock short, as the rows are built after its release. The label numbers
    // must be cleared under the same hold, or connections would start the next period with their
    // limit partly used up.
    taken.swap(state.local->usage);
    state.local->usage_labels.clear();
  }
  std::vector<boost::json::object> rows;
  rows.reserve(taken.size());
  for (const auto& [key, counters] : taken) {
    boost::json::object row;
    row["grant_id"] = key.connection;
    row["method"] = key.label;
    // Back to seconds: hour 2 is stored as 7200.
    row["hour"] = key.hour * 3600;
    row["calls"] = counters.calls;
    row["errors"] = counters.errors;
    row["bytes_in"] = counters.bytes_in;
    row["bytes_out"] = counters.bytes_out;
    row["latency_ms"] = counters.latency_ms;
    rows.push_back(std::move(row));
  }
  return rows;
}

void flush_usage(std::vector<boost::json::object>) {}

void spawn_background(RelayState state, net::any_io_executor executor, UsageFlush flush) {
  const auto period = std::min(parse_flush_secs(read_env("KORVANE_RELAY_FLUSH_SECS")), longest_flush_period);
  net::co_spawn(executor, flush_periodically(std::move(state), period, std::move(flush)), net::detached);
}

}  // namespace korvane
