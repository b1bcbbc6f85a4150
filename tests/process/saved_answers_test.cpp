/*
 * Runs real relay processes and checks when a device's "initialize" result is kept in the store
 * and when it is served after the device has gone. The first test answers while the device is
 * linked, drops the link, and then compares the offline reply, the table row and the log for sizes
 * around the cap. The second writes many results into the store between two relay runs, then
 * watches a metrics counter and resident memory to see how much the new process loads. That test
 * runs once per StoreKind, which supplies both the relay's environment and the way to run SQL on
 * its store.
 */
#include "records/saved_answer_cache.hpp"
#include "records/sqlite/connection.hpp"
#include "support/http_client.hpp"
#include "support/metrics_page.hpp"
#include "support/postgres_server.hpp"
#include "support/relay_process.hpp"
#include "support/scratch_directory.hpp"
#include "support/sign_in_steps.hpp"
#include "support/test_device.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <ostream>

namespace korvane {
namespace {

using testing::RelayProcess;
namespace bhttp = boost::beast::http;

// The "serverInfo" name in the compiled snapshot of the app's answers.
constexpr std::string_view snapshot_server_name = "korvane-memory";
// Labels are part of the key, so this text must equal the series on the metrics page letter for
// letter.
const std::string saved_operations_counted =
    R"(korvane_relay_store_operations_total{operation="saved_answers",result="ok"})";

// Port 0 lets the system pick free ports, which the tests read back through port() and
// admin_port().
std::vector<std::string> admin_relay_on(const std::string& database) {
  return {"KORVANE_RELAY_BASE_URL=http://127.0.0.1", "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
          "KORVANE_RELAY_ADMIN_BIND=127.0.0.1:0", "KORVANE_RELAY_STORE=sqlite:" + database};
}

// An "initialize" result naming `server_name`, padded to `bytes` of JSON text.
std::string initialize_result_text(std::string_view server_name, std::size_t bytes) {
  boost::json::object result{{"protocolVersion", "2025-06-18"},
                             {"capabilities", boost::json::object{}},
                             {"serverInfo", boost::json::object{{"name", server_name}, {"version", "1"}}},
                             {"instructions", ""}};
  // "instructions" starts empty and 'x' needs no JSON escape, so each added character adds one
  // byte. With the name "kept-server" the unpadded text is 118 bytes, so a request for 1024 adds
  // 906. A request below the unpadded size returns the longer, unpadded text.
  const std::size_t unpadded = boost::json::serialize(result).size();
  if (bytes > unpadded) result["instructions"] = std::string(bytes - unpadded, 'x');
  return boost::json::serialize(result);
}

// Gives an empty string for a body that is not JSON, lacks the path or holds something other than
// a string there, so a bad reply fails the caller's comparison instead of throwing.
std::string server_name_in(const testing::Reply& reply) {
  boost::system::error_code error;
  const auto body = boost::json::parse(reply.body(), error);
  const boost::json::value* name = error ? nullptr : body.find_pointer("/result/serverInfo/name", error);
  return name != nullptr && name->is_string() ? std::string(name->get_string()) : "";
}

// A client signed in for the device; its access token.
std::string sign_in(unsigned short port, testing::TestDevice& device, std::string_view address) {
  // Each step spends what the one before returned: the client id, then a code obtained with a
  // fresh pairing code, then the token. Failures throw because gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  const auto client = testing::client_id_of(testing::register_client(port, address));
  if (!client) throw std::runtime_error("registration refused");
  const auto code = testing::code_of(testing::consent(port, *client, device.pair(), address));
  if (!code) throw std::runtime_error("consent refused");
  const auto token = testing::access_token_of(testing::redeem_code(port, *client, *code, address));
  if (!token) throw std::runtime_error("code exchange refused");
  return *token;
}

// The client's "initialize", answered by the linked device with `result_text`.
testing::Reply initialize_answered_by(unsigned short port, const std::string& token, testing::TestDevice& device,
                                      const std::string& result_text) {
  // The HTTP reply comes only after the device has answered, and this thread plays the device, so
  // the request has to wait on another thread. Made inline, it would block before receive_json()
  // is reached.
  auto reply = std::async(std::launch::async, [port, token] { return testing::initialize_with(port, token); });
  const boost::json::value request = device.receive_json();
  // The id is copied as JSON text, so a string keeps its quotes and a number stays bare. The
  // result is spliced in unparsed, which keeps its byte count as the caller made it.
  device.send(R"({"jsonrpc":"2.0","id":)" + boost::json::serialize(request.at("id")) + R"(,"result":)" +
              result_text + "}");
  return reply.get();
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SavedAnswers, AnAnswerOverTheCapIsNotSavedAndTheOfflineAnswerComesFromTheSnapshot) {
  testing::ScratchDirectory scratch;
  const std::string database = scratch.file("relay.db");
  RelayProcess relay(admin_relay_on(database));
  const unsigned short port = relay.port();
  ASSERT_NE(port, 0) << relay.output();

  // The cap itself, one byte more, and 983040 bytes. The expected offline name also tells whether
  // a row should exist: the snapshot's name means nothing was saved.
  const struct {
    std::string device_id;
    std::size_t result_bytes;
    std::string offline_server_name;
  } cases[] = {
      {"fits", saved_answer_max_bytes, "fits-server"},
      {"over-by-one", saved_answer_max_bytes + 1, std::string(snapshot_server_name)},
      {"near-the-reply-cap", 960 * 1024, std::string(snapshot_server_name)},
  };
  for (const auto& c : cases) {
    std::string token;
    {
      // The device must be destroyed before the offline request below, or it would still be linked
      // and that request would be forwarded to it.
      testing::TestDevice device(port, c.device_id, "secret");
      token = sign_in(port, device, "address-" + c.device_id);
      const std::string answer = initialize_result_text(c.device_id + "-server", c.result_bytes);
      // Without the exact size, the cases at the cap and one over it would not test the boundary.
      ASSERT_EQ(answer.size(), c.result_bytes);
      // Twice on the link, so that a second log line would show.
      for (int i = 0; i < 2; ++i) {
        const auto online = initialize_answered_by(port, token, device, answer);
        ASSERT_EQ(online.result(), bhttp::status::ok) << c.device_id;
        EXPECT_EQ(server_name_in(online), c.device_id + "-server");
      }
    }
    const auto offline = testing::initialize_with(port, token);
    ASSERT_EQ(offline.result(), bhttp::status::ok) << c.device_id;
    EXPECT_EQ(server_name_in(offline), c.offline_server_name) << c.device_id;
    const bool saved = c.offline_server_name != snapshot_server_name;
    sqlite::Connection file(database);
    EXPECT_EQ(file.integer("SELECT count(*) FROM saved_answers WHERE device_id = '" + c.device_id + "'"),
              saved ? 1 : 0)
        << c.device_id;
    // The device answered twice, yet an answer over the cap may be logged just once, and one that
    // fits not at all.
    EXPECT_EQ(count_of(relay.output(), "[relay] device " + c.device_id + " answered initialize with " +
                                           std::to_string(c.result_bytes) + " bytes, more than the 65536"),
              saved ? 0u : 1u)
        << relay.output();
  }
}

// Where a relay of the restart test keeps its records, and how the test writes to them.
struct StoreKind {
  // Becomes the end of the test's name, where gtest accepts only letters, digits and underscores.
  std::string name;
  // The store's relay settings, in a scratch folder of the test's own when it needs one.
  std::function<std::vector<std::string>(const testing::ScratchDirectory&)> environment;
  // `store` is the whole KORVANE_RELAY_STORE value, so the SQLite version has to cut off "sqlite:"
  // itself.
  std::function<void(const std::string& store, const std::string& sql)> execute;
  // Whether each offline answer reads the store again, as a relay does whose peers may save too.
  bool reads_every_time;
};

// gtest finds this by argument-dependent lookup; without it, a failure would print the parameter
// as raw bytes.
void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

// Reads the address back out of an environment already built. Calling environment() a second time
// would not do, since the Postgres one asks for a new database on each call.
std::string store_of(const std::vector<std::string>& environment) {
  constexpr std::string_view setting = "KORVANE_RELAY_STORE=";
  for (const std::string& variable : environment) {
    if (variable.starts_with(setting)) return variable.substr(setting.size());
  }
  return "";
}

// The lambdas run only inside a test, so filling this table does not yet ask for a PostgreSQL
// server.
const StoreKind store_kinds[] = {
    {"Sqlite", [](const testing::ScratchDirectory& scratch) { return admin_relay_on(scratch.file("relay.db")); },
     [](const std::string& store, const std::string& sql) {
       sqlite::Connection(store.substr(std::string_view("sqlite:").size())).execute(sql);
     },
     false},
    {"Postgres",
     [](const testing::ScratchDirectory&) {
       return std::vector<std::string>{"KORVANE_RELAY_BASE_URL=http://127.0.0.1",
                                       "KORVANE_RELAY_HTTP_BIND=127.0.0.1:0",
                                       "KORVANE_RELAY_ADMIN_BIND=127.0.0.1:0",
                                       "KORVANE_RELAY_STORE=" + testing::shared_postgres().new_database(),
                                       "KORVANE_RELAY_CLUSTER_SECRET=the secret of the saved answers test's relays",
                                       "KORVANE_RELAY_HOP_BIND=127.0.0.1:0"};
     },
     testing::execute_sql, true},
};

class SavedAnswersAfterRestart : public ::testing::TestWithParam<StoreKind> {};

// Whether the relay holds less than `kib` in memory. A sanitizer keeps freed memory aside and adds
// its own, so under one only the store's read counter tells what the relay loaded.
void expect_resident_below(const RelayProcess& relay, long kib) {
#ifdef KORVANE_SANITIZED
  (void)relay;
  (void)kib;
#else
  // The message doubles `kib`, so callers must pass half of the saved size: 36000 is reported as
  // 72000 KiB saved.
  EXPECT_LT(relay.resident_kib(), kib) << "saved answers of " << 2 * kib << " KiB";
#endif
}

// A relay that starts over a store holding many devices' answers reads none of them until a
// device's answer is needed, and then only that device's.
TEST_P(SavedAnswersAfterRestart, AreReadOnlyWhenADeviceNeedsThem) {
  testing::ScratchDirectory scratch;
  const std::vector<std::string> environment = GetParam().environment(scratch);
  std::string token;
  {
    // This first run creates the schema, the device's binding and the token. It ends with the
    // block, so the rows below are written while no relay has the store open.
    RelayProcess relay(environment);
    ASSERT_NE(relay.port(), 0) << relay.output();
    testing::TestDevice device(relay.port(), "kept", "secret");
    token = sign_in(relay.port(), device, "address-kept");
  }
  // Other devices' answers, near the cap each: far more than a relay needs to start.
  constexpr int other_devices = 1'200;
  const std::string other_answer = initialize_result_text("other-server", 60 * 1024);
  // 1200 answers of 61440 bytes make 72000 KiB, so the limit used below is 36000 KiB.
  const long saved_kib = static_cast<long>(other_devices * other_answer.size() / 1024);
  // The statement carries the answer once and the recursive query repeats it for other-1 to
  // other-1200. The JSON can stand between single quotes because it contains none.
  GetParam().execute(store_of(environment),
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(other_devices) +
                         ") INSERT INTO saved_answers (device_id, initialize_result) SELECT 'other-' || i, '" +
                         other_answer + "' FROM n");
  GetParam().execute(store_of(environment), "INSERT INTO saved_answers (device_id, initialize_result) VALUES "
                                            "('kept', '" + initialize_result_text("kept-server", 1024) + "')");

  RelayProcess relay(environment);
  const unsigned short port = relay.port();
  const unsigned short admin = relay.admin_port();
  ASSERT_NE(admin, 0) << relay.output();
  EXPECT_EQ(testing::scrape(admin)[saved_operations_counted], 0);
  expect_resident_below(relay, saved_kib / 2);

  for (int lookup = 1; lookup <= 2; ++lookup) {
    const auto offline = testing::initialize_with(port, token);
    ASSERT_EQ(offline.result(), bhttp::status::ok) << offline.body();
    EXPECT_EQ(server_name_in(offline), "kept-server");
    // Two lookups must count 1 then 2 where the store is read each time, and 1 then 1 where the
    // first read is remembered.
    EXPECT_EQ(testing::scrape(admin)[saved_operations_counted], GetParam().reads_every_time ? lookup : 1);
  }
  expect_resident_below(relay, saved_kib / 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, SavedAnswersAfterRestart, ::testing::ValuesIn(store_kinds),
                         [](const ::testing::TestParamInfo<StoreKind>& kind) { return kind.param.name; });

}  // namespace
}  // namespace korvane
