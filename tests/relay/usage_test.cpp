/*
 * Follows usage from a message to the rows that get flushed: usage_label reduces a message to a
 * short label, record_usage adds a request to the totals of its connection, label and hour, and
 * take_usage_rows hands the totals over and empties them. The background task passes such rows to
 * a callback on each tick. The tests read results through take_usage_rows, so each reading also
 * clears the state.
 */
#include "relay/usage.hpp"

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

#include <boost/asio/io_context.hpp>
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using testing::parse;

Grant grant_of(std::string connection) {
  Grant grant;
  grant.connection = std::move(connection);
  return grant;
}

TEST(UsageLabel, LabelsByMethodAndTool) {
  // A tool call without a text name becomes tool:unknown, and a message without a text method
  // becomes response. Characters outside the permitted set are dropped, not replaced, so a
  // b"céd_-./: gives abcd_-./:, and blanks alone give an empty label. A method of 100 letters is
  // cut to 64.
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

TEST(RecordUsage, CountsPerConnectionLabelAndHour) {
  const RelayState state = memory("");
  const Instant started = state.clock->now();
  const auto offline = parse(R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"status":"device_offline"}}})");
  const auto other_status = parse(R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"status":"ok"}}})");
  const auto error = parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})");
  state.clock->advance(std::chrono::milliseconds(1'234));
  // The offline status counts as an error just as an error reply does, while status ok does not,
  // hence 2 errors in 3 calls. The sizes add up to 100+10+1 in and 40+5+2 out.
  record_usage(state, grant_of("c1"), "tool:recall", started, 100, &offline, 40);
  record_usage(state, grant_of("c1"), "tool:recall", started, 10, &other_status, 5);
  record_usage(state, grant_of("c1"), "tool:recall", started, 1, &error, 2);
  record_usage(state, grant_of("c1"), "notifications/initialized", started, 7, nullptr, 0);

  // Measured after the last call, so no single latency can exceed it and three times this value
  // bounds their sum.
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->now() - started).count();

  auto rows = take_usage_rows(state);
  ASSERT_EQ(rows.size(), 2u);
  // The order of the rows is not relied on, so the wanted one is picked by its method.
  auto& recall = rows[0].at("method") == "tool:recall" ? rows[0] : rows[1];
  const std::int64_t hour = recall.at("hour").to_number<std::int64_t>();
  EXPECT_EQ(hour % 3600, 0);
  // The clock also runs on its own between the calls, so each latency is at least the 1,234 ms it was advanced.
  const std::int64_t latency = recall.at("latency_ms").to_number<std::int64_t>();
  EXPECT_GE(latency, 3 * 1'234);
  EXPECT_LE(latency, 3 * elapsed_ms);
  // The exact latency varies from run to run; zeroing it once its range is checked lets the rest
  // be compared as text.
  recall["latency_ms"] = 0;
  EXPECT_EQ(write_json(recall), R"({"grant_id":"c1","method":"tool:recall","hour":)" + std::to_string(hour) +
                                    R"(,"calls":3,"errors":2,"bytes_in":111,"bytes_out":47,"latency_ms":0})");
  EXPECT_TRUE(take_usage_rows(state).empty());
}

TEST(RecordUsage, AConnectionHasAtMostFiftyLabelsAnHourPlusOther) {
  const RelayState state = memory("");
  const Instant now = state.clock->now();
  for (int i = 0; i < 50; ++i) record_usage(state, grant_of("c1"), "label" + std::to_string(i), now, 1, nullptr, 0);
  // The hour already has its 50 labels, so label50 and label51 are both counted as other. label7
  // is among the 50 and keeps its own row, and c2 has a limit of its own.
  record_usage(state, grant_of("c1"), "label50", now, 1, nullptr, 0);
  record_usage(state, grant_of("c1"), "label51", now, 1, nullptr, 0);
  record_usage(state, grant_of("c1"), "label7", now, 1, nullptr, 0);
  record_usage(state, grant_of("c2"), "label50", now, 1, nullptr, 0);

  std::map<std::string, std::uint64_t> calls;
  for (const auto& row : take_usage_rows(state)) {
    calls[std::string(row.at("grant_id").as_string()) + "/" + std::string(row.at("method").as_string())] =
        row.at("calls").as_uint64();
  }
  // Fifty labels and other for c1, plus one label for c2. The size is checked first because
  // reading a missing key with [] would add it.
  EXPECT_EQ(calls.size(), 52u);
  EXPECT_EQ(calls["c1/other"], 2u);
  EXPECT_EQ(calls["c1/label7"], 2u);
  EXPECT_FALSE(calls.contains("c1/label50"));
  EXPECT_EQ(calls["c2/label50"], 1u);
}

TEST(BackgroundFlush, TheFirstTickComesAtOnceWithAnEmptyList) {
  const RelayState state = memory("");
  boost::asio::io_context runtime;
  std::vector<std::size_t> flushed;
  spawn_background(state, runtime.get_executor(), [&](std::vector<boost::json::object> rows) {
    flushed.push_back(rows.size());
    // Counts a request from inside the first flush, after its rows were taken, so it must turn up
    // in the later take_usage_rows and not in this tick.
    if (flushed.size() == 1) record_usage(state, grant_of("c1"), "ping", state.clock->now(), 1, nullptr, 0);
  });
  // With the default period of 60 s only the first tick comes within this run; the request it
  // counted waits for the next one.
  runtime.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(flushed, std::vector<std::size_t>{0});
  EXPECT_EQ(take_usage_rows(state).size(), 1u);
}

}  // namespace
}  // namespace korvane
