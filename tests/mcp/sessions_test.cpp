/*
 * Checks the session ids a relay hands out and later recognizes from the id and its key. An id
 * names its connection and binding, adds a unique part and ends in a MAC. session_valid takes the
 * connection and the device's present binding from the caller, and accepts the id only if both fit
 * and the MAC holds. The first test takes the format apart; the second pairs the binding at
 * creation with the one at checking.
 */
#include "mcp/sessions.hpp"

#include "device/device_link.hpp"
#include "util/cluster_keys.hpp"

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
  // "s1." takes 3, three parts of 26 with a dot after each take 81, and the MAC takes 64: 148 in
  // all. The parts therefore start at 3, 30, 57 and 84.
  EXPECT_EQ(id.size(), 148u);
  EXPECT_TRUE(id.starts_with("s1." + connection + "." + epoch + "."));
  EXPECT_EQ(id.substr(84), session_mac(key, connection, epoch, id.substr(57, 26)));
  EXPECT_TRUE(session_valid(key, id, connection, epoch));
  EXPECT_NE(new_session_id(key, connection, epoch), id);

  std::string bad_mac = id;
  // Choosing between two digits makes sure that the last character really changes.
  bad_mac.back() = bad_mac.back() == '0' ? '1' : '0';
  // Besides damaged text, one entry puts a new unique part before the old MAC, which shows that
  // the MAC covers that part too. "s1...." has the right number of dots but empty parts.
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
  // Each memory() state has a session key of its own, so an id from one is refused by the other.
  EXPECT_FALSE(session_valid(*memory("").session_key, id, connection, epoch));

  const std::string offline = new_session_id(key, connection, "offline");
  EXPECT_TRUE(session_valid(key, offline, connection, "offline"));
  EXPECT_FALSE(session_valid(key, offline, connection, epoch));
}

// A session made while the device was bound one way, checked while it is bound another: by a link
// that names the device's instance or not, while it has no link at all, and at this relay or
// another of the address, which derives the same key from the shared secret.
TEST(SessionIds, BindingsOfInstancesLinksAndGaps) {
  const std::string connection = new_ulid();
  const std::string first_epoch = new_ulid();
  const std::string second_epoch = new_ulid();
  const std::string this_instance = "3f2a9c0d1e5b7a4c8d6e0f1a2b3c4d5e";
  const std::string other_instance = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  // Equal secret and label give equal keys, so two relays can accept each other's ids without
  // exchanging any; the third key comes from another secret.
  const SessionKey this_relay = derive_cluster_key(std::string(40, 's'), session_key_label);
  const SessionKey another_relay = derive_cluster_key(std::string(40, 's'), session_key_label);
  const SessionKey another_address = derive_cluster_key(std::string(40, 'x'), session_key_label);
  const auto bound = [](std::string_view epoch, std::optional<std::string> instance) {
    return session_binding(epoch, instance);
  };
  const std::string offline(offline_binding);
  // With an instance named, the binding holds across links and while the device is away. Without
  // one it holds for that very link only, and an id made while away ends once the device is
  // linked.
  const struct {
    std::string_view name;
    std::string made_while;
    std::string checked_while;
    const SessionKey* checked_by;
    bool valid;
  } cases[] = {
      {"same instance, new link", bound(first_epoch, this_instance), bound(second_epoch, this_instance), &this_relay, true},
      {"same instance, new link at another relay", bound(first_epoch, this_instance), bound(second_epoch, this_instance),
       &another_relay, true},
      {"same instance, while away", bound(first_epoch, this_instance), offline, &another_relay, true},
      {"new instance", bound(first_epoch, this_instance), bound(second_epoch, other_instance), &this_relay, false},
      {"instance, then a link without one", bound(first_epoch, this_instance), bound(second_epoch, std::nullopt),
       &this_relay, false},
      {"no instance, same link", bound(first_epoch, std::nullopt), bound(first_epoch, std::nullopt), &another_relay, true},
      {"no instance, new link", bound(first_epoch, std::nullopt), bound(second_epoch, std::nullopt), &this_relay, false},
      {"no instance, new link that names one", bound(first_epoch, std::nullopt), bound(second_epoch, this_instance),
       &this_relay, false},
      {"no instance, while away", bound(first_epoch, std::nullopt), offline, &this_relay, false},
      {"made while away, still away", offline, offline, &another_relay, true},
      {"made while away, then linked", offline, bound(first_epoch, this_instance), &this_relay, false},
      {"another address", bound(first_epoch, this_instance), bound(second_epoch, this_instance), &another_address, false},
  };
  for (const auto& c : cases) {
    const std::string id = new_session_id(this_relay, connection, c.made_while);
    EXPECT_EQ(session_valid(*c.checked_by, id, connection, c.checked_while), c.valid) << c.name;
    // Even a binding that fits does not carry an id over to another connection.
    EXPECT_FALSE(session_valid(*c.checked_by, id, new_ulid(), c.checked_while)) << c.name << ", other connection";
  }
}

}  // namespace
}  // namespace korvane
