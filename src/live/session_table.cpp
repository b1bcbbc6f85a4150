/*
 * Tracks each account's sessions under one lock. admit prunes and counts but reserves nothing; a
 * session takes its place only once record_use notes it.
 */
#include "live/session_table.hpp"

#include <mutex>

namespace korvane {

bool SessionTable::admit(std::string_view account, std::string_view connection, Instant now) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(account);
  if (found == sessions_.end()) return true;
  // A connection that initializes again does not count against itself. A session idle for exactly
  // 1,800 seconds is already dropped.
  erase_if(found->second, [&](const auto& entry) {
    return entry.second.connection == connection || now - entry.second.last_seen >= session_idle_time;
  });
  // Three sessions left admit a fourth; four left refuse a fifth.
  return found->second.size() < sessions_per_account;
}

void SessionTable::record_use(std::string_view account, std::string_view session_id, std::string_view connection,
                              Instant now) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(account);
  if (found == sessions_.end()) found = sessions_.try_emplace(std::string(account)).first;
  auto& account_sessions = found->second;
  if (const auto session = account_sessions.find(session_id); session != account_sessions.end()) {
    if (session->second.connection != connection) session->second.connection = connection;
    session->second.last_seen = now;
    return;
  }
  account_sessions.try_emplace(std::string(session_id), Session{std::string(connection), now});
}

}  // namespace korvane
