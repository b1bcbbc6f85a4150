/*
 * Checks how relayed messages are labelled, counted and handed over for storage. UsageCounters
 * adds up events by connection, label and clock hour until take_rows empties it, and the Usage
 * tests turn a Clock by hand to place events in a chosen hour. The BackgroundFlush tests run the
 * timed tasks on an io_context, with a backend that notes how many rows each flush brings. There
 * the waits are real time, so the order and lengths of the run_for calls decide what has happened.
 */
#include "live/usage.hpp"

#include "app/background.hpp"
#include "records/memory_backend.hpp"

#include <boost/asio/io_context.hpp>
#include "support/json.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>

namespace korvane {
namespace {

using testing::parse;
using namespace std::chrono_literals;

TEST(UsageLabel, LabelsByMethodAndTool) {
  // A label drops the characters it may not hold and is cut at 64: "re call\"é!" becomes "recall".
  // A method of spaces alone thus ends as an empty label, while "unknown" stands for a tool name
  // that is missing or not a string. A message without a string method counts as a response.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"method":"tools/call","params":{"name":"recall"}})", "tool:recall"},
      {R"({"method":"tools/call","params":{"name":3}})", "tool:unknown"},
      {R"({"method":"tools/call"})", "tool:unknown"},
      {R"({"method":"tools/call","params":{"name":"re call\"é!"}})", "tool:recall"},
      {R"({"id":1,"result":{}})", "response"},
      {R"({"method":5})", "response"},
      {R"([1])", "response"},
      {R"({"method":"notifications/initialized"})", "notifications/initialized"},
      {R"({"method":"a b\"c\u00e9d_-./:"})", "abcd_-./:"},
      {R"({"method":")" + std::string(100, 'm') + R"("})", std::string(64, 'm')},
      {R"({"method":"  "})", ""},
  };
  for (const auto& [message, label] : cases) EXPECT_EQ(usage_label(parse(message)), label) << message;
}

// Read from the text or from the parsed value, a reply counts the same.
TEST(ErrorReply, ErrorsAndOfflineToolCallsCount) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"status":"device_offline"}}})", true},
      {R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"status":"ok"}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", true},
      {R"([1])", false},
      {R"("error")", false},
      {R"( { "result" : { "structuredContent" : { "status" : "device_\u006ffflin\u0065" } } , "e\u0072ror" : 0 } )", true},
      {R"({"result":{"structuredContent":{"st\u0061tus":"device_offline"}}})", true},
      {R"({"result":{"content":[{"error":1,"status":"device_offline"}],"structuredContent":{"note":"\"error\""}}})",
       false},
      {R"({"result":{"structuredContent":{"status":["device_offline"]}}})", false},
      {R"({"result":{"structuredContent":{"status":"device_offline"}},"result":{}})", false},
      {R"({"result":{},"result":{"structuredContent":{"status":"x","status":"device_offline"}}})", true},
      {R"({"result":{"structuredContent":{"status":"device_offline"},"structuredContent":null}})", false},
  };
  static constexpr JsonPath paths[] = {error_reply_path, offline_status_path};
  for (const auto& [reply, error] : cases) {
    EXPECT_EQ(is_error_reply(parse(reply)), error) << reply;
    // found[i] answers paths[i], so the error path must stay first and the status path second, as
    // is_error_reply takes them.
    std::array<JsonPathFinding, std::size(paths)> found;
    ASSERT_TRUE(check_json(reply, paths, found)) << reply;
    EXPECT_EQ(is_error_reply(found[0], found[1]), error) << reply;
  }
}

class Usage : public ::testing::Test {
 protected:
  void record(std::string_view connection, std::string_view label, std::uint64_t latency_ms = 0,
              std::size_t bytes_in = 1, std::size_t bytes_out = 0, bool error = false) {
    usage_.record(UsageEvent{connection, label, clock_.wall_now(), latency_ms, bytes_in, bytes_out, error});
  }

  // Empties the counters, so a second call sees only what was recorded since the first.
  std::map<std::string, UsageRow> rows_by_key() {
    std::map<std::string, UsageRow> rows;
    for (auto& row : usage_.take_rows()) {
      rows[row.grant_id + "/" + row.method + "/" + std::to_string(row.hour)] = std::move(row);
    }
    return rows;
  }

  Clock clock_;
  UsageCounters usage_;
};

TEST_F(Usage, CountsPerConnectionLabelAndClockHour) {
  // 490,000 hours are 1,764,000,000 s, so the clock stands one second before 1,764,003,600 and the
  // 1 s step below is enough to open a second row.
  clock_.set_wall_time(WallTime(std::chrono::hours(490'000) + 59min + 59s));
  record("c1", "tool:recall", 1'234, 100, 40, true);
  record("c1", "tool:recall", 10, 10, 5, false);
  record("c1", "notifications/initialized", 0, 7, 0, false);
  clock_.advance(1s);  // the next hour
  record("c1", "tool:recall", 1, 1, 2, true);

  const auto rows = rows_by_key();
  ASSERT_EQ(rows.size(), 3u);
  // connection, label, hour, calls, errors, bytes in, bytes out, latency
  EXPECT_EQ(rows.at("c1/tool:recall/1764000000"), (UsageRow{"c1", "tool:recall", 1764000000, 2, 1, 110, 45, 1244}));
  EXPECT_EQ(rows.at("c1/tool:recall/1764003600"), (UsageRow{"c1", "tool:recall", 1764003600, 1, 1, 1, 2, 1}));
  EXPECT_TRUE(rows.contains("c1/notifications/initialized/1764000000"));
  EXPECT_TRUE(usage_.take_rows().empty());
}

TEST_F(Usage, AConnectionHasAtMostFiftyLabelsAnHourPlusOther) {
  // A clock that ran on could cross an hour in mid-test, and the fifty labels would be counted
  // afresh.
  clock_.freeze();
  for (int i = 0; i < 50; ++i) record("c1", "label" + std::to_string(i));
  // label50 and label51 find the fifty places taken; label7 already has one and keeps its own row.
  record("c1", "label50");
  record("c1", "label51");
  record("c1", "label7");
  record("c2", "label50");

  std::map<std::string, std::uint64_t> calls;
  for (const auto& row : usage_.take_rows()) {
    calls[row.grant_id + "/" + row.method] = row.calls;
  }
  EXPECT_EQ(calls.size(), 52u);
  EXPECT_EQ(calls["c1/other"], 2u);
  EXPECT_EQ(calls["c1/label7"], 2u);
  EXPECT_FALSE(calls.contains("c1/label50"));
  EXPECT_EQ(calls["c2/label50"], 1u);
}

TEST_F(Usage, TheFiftyLabelsOfAnHourOutlastAFlush) {
  clock_.set_wall_time(WallTime(std::chrono::hours(490'000)));
  clock_.freeze();
  for (int i = 0; i < 40; ++i) record("c1", "label" + std::to_string(i));
  ASSERT_EQ(usage_.take_rows().size(), 40u);
  // The 40 labels already flushed still use up places: label40 to label49 fill the last ten, and
  // label50 to label58 make the 9 calls under "other".
  for (int i = 40; i < 59; ++i) record("c1", "label" + std::to_string(i));
  record("c1", "label3");

  std::map<std::string, std::uint64_t> calls;
  for (const auto& row : usage_.take_rows()) calls[row.method] = row.calls;
  EXPECT_EQ(calls.size(), 12u);  // ten new labels, "other" and a label of the first flush
  EXPECT_TRUE(calls.contains("label49"));
  EXPECT_FALSE(calls.contains("label50"));
  EXPECT_EQ(calls["other"], 9u);
  // The label kept its place, but its count went out with the first flush and began again.
  EXPECT_EQ(calls["label3"], 1u);

  clock_.advance(1h);  // a new hour has fifty labels of its own
  record("c1", "label58");
  const auto next_hour = usage_.take_rows();
  ASSERT_EQ(next_hour.size(), 1u);
  EXPECT_EQ(next_hour[0].method, "label58");
}

// The in-memory records, keeping the sizes of the usage flushes they are handed; a sweep of stale
// records takes a moment, as one over a database does.
class FlushRecorder : public MemoryBackend {
 public:
  boost::asio::awaitable<void> drop_stale(Retention) override {
    // Waiting on a timer suspends only this coroutine, so a flush can run on the same io_context
    // meanwhile.
    boost::asio::steady_timer sweeping(co_await boost::asio::this_coro::executor, 200ms);
    co_await sweeping.async_wait(boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> add_usage(std::vector<UsageRow> rows) override {
    std::lock_guard lock(mutex_);
    flushed_.push_back(rows.size());
    co_return;
  }
  std::vector<std::size_t> flushed() {
    std::lock_guard lock(mutex_);
    return flushed_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::size_t> flushed_;
};

TEST(BackgroundFlush, TheFirstTickComesAtOnceTheNextAfterThePeriodAndNoneOnceStopped) {
  RelayState state = memory("");
  const auto records = std::make_shared<FlushRecorder>();
  // The backend must be put in before the state is copied for the tasks, or they would flush into
  // the one from memory().
  state.backend = records;
  boost::asio::io_context runtime;
  const auto tasks = BackgroundTasks::start(std::make_shared<const RelayState>(state), runtime.get_executor(),
                                            std::chrono::seconds(1), Retention{std::chrono::days(180), std::chrono::days(400)});
  runtime.run_for(100ms);
  EXPECT_EQ(records->flushed(), std::vector<std::size_t>{0});

  state.live->usage.record(UsageEvent{"c1", "ping", state.clock->wall_now(), 0, 1, 0, false});
  // Together with the first 100 ms this runs past the tick at about 1 s, but well short of the one
  // after.
  runtime.run_for(1s);
  EXPECT_EQ(records->flushed(), (std::vector<std::size_t>{0, 1}));

  tasks->stop();
  runtime.run_for(300ms);
  EXPECT_FALSE(tasks->running());
  state.live->usage.record(UsageEvent{"c1", "ping", state.clock->wall_now(), 0, 1, 0, false});
  runtime.run_for(1100ms);
  EXPECT_EQ(records->flushed(), (std::vector<std::size_t>{0, 1}));
}

// A drain stops the tasks while a sweep may be under way: that sweep ends, and so does its task.
TEST(BackgroundFlush, TasksStoppedDuringASweepEndOnceItHasEnded) {
  RelayState state = memory("");
  state.backend = std::make_shared<FlushRecorder>();
  boost::asio::io_context runtime;
  const auto tasks = BackgroundTasks::start(std::make_shared<const RelayState>(state), runtime.get_executor(),
                                            std::chrono::seconds(60), Retention{std::chrono::days(180), std::chrono::days(400)});
  // A sweep begun at the start waits 200 ms, so a stop after 100 ms falls within it and the 300 ms
  // that follow cover the rest.
  runtime.run_for(100ms);
  tasks->stop();
  runtime.run_for(300ms);
  EXPECT_FALSE(tasks->running());
}

}  // namespace
}  // namespace korvane
