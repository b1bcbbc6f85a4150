/*
 * Checks that a session id ties a connection, an epoch and a fresh random part to the relay's key,
 * and that it verifies only against the same three inputs.
 */
#include "mcp/sessions.hpp"

#include "util/ulid.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(SessionIds, FormatAndVerification) {
  const RelayState state = memory("");
  const SessionKey& key = *state.session_key;
  const std::string connection = new_ulid();
  const std::string epoch = new_ulid();
  const std::string id = new_session_id(key, connection, epoch);
  // 148 is 3 for "s1.", three 26-character parts each followed by a dot (81), and a 64-character
  // MAC. The third part therefore starts at 57 and the MAC at 84.
  EXPECT_EQ(id.size(), 148u);
  EXPECT_TRUE(id.starts_with("s1." + connection + "." + epoch + "."));
  EXPECT_EQ(id.substr(84), session_mac(key, connection, epoch, id.substr(57, 26)));
  EXPECT_TRUE(session_valid(key, id, connection, epoch));
  EXPECT_NE(new_session_id(key, connection, epoch), id);

  std::string bad_mac = id;
  // Picks a character that is sure to differ, so the length stays 148 and only the MAC is wrong.
  bad_mac.back() = bad_mac.back() == '0' ? '1' : '0';
  const std::string refused[] = {
      id + ".x",
      "S1" + id.substr(2),
      bad_mac,
      id.substr(0, id.size() - 1),
      "s1." + connection + "." + epoch + "." + new_ulid() + "." + id.substr(84),
      "",
      "s1....",
  };
  for (const std::string& candidate : refused) EXPECT_FALSE(session_valid(key, candidate, connection, epoch)) << candidate;
  EXPECT_FALSE(session_valid(key, id, new_ulid(), epoch));
  EXPECT_FALSE(session_valid(key, id, connection, "offline"));
  // A second memory("") state has its own session key, so ids do not carry over between states.
  EXPECT_FALSE(session_valid(*memory("").session_key, id, connection, epoch));

  const std::string offline = new_session_id(key, connection, "offline");
  EXPECT_TRUE(session_valid(key, offline, connection, "offline"));
  EXPECT_FALSE(session_valid(key, offline, connection, epoch));
}

}  // namespace
}  // namespace korvane
