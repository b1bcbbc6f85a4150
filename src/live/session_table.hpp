#pragma once

#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::size_t sessions_per_account = 4;
inline constexpr std::chrono::seconds session_idle_time{1'800};

// The hosted-client sessions of each account: which connection last used each session id, and when.
class SessionTable {
 public:
  // At "initialize": drops the connection's own and the idle sessions of the account, then
  // answers whether fewer than four remain.
  bool admit(std::string_view account, std::string_view connection, Instant now);
  // Notes that the session was used (or issued) now; a session already noted costs no allocation.
  void record_use(std::string_view account, std::string_view session_id, std::string_view connection, Instant now);

 private:
  struct Session {
    std::string connection;
    Instant last_seen;
  };

  BriefMutex mutex_;
  KeyedMap<std::string, KeyedMap<std::string, Session>> sessions_;
};

}  // namespace korvane
