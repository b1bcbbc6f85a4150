/*
 * Caps the sessions of each account, with admit clearing out old ones and record_use adding or
 * refreshing them.
 */
#include "live/session_table.hpp"

#include <mutex>

namespace korvane {

bool SessionTable::admit(std::string_view account, std::string_view connection, Instant now) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(account);
  if (found == sessions_.end()) return true;
  // Dropping the connection's own sessions first lets it start again at the cap: of four live
  // sessions, one its own, three remain and it is admitted.
  std::erase_if(found->second, [&](const auto& entry) {
    return entry.second.connection == connection || now - entry.second.last_seen >= session_idle_time;
  });
  return found->second.size() < sessions_per_account;
}

void SessionTable::record_use(std::string_view account, std::string session_id, std::string connection,
                              Instant now) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(account);
  if (found == sessions_.end()) found = sessions_.try_emplace(std::string(account)).first;
  found->second.insert_or_assign(std::move(session_id), Session{std::move(connection), now});
}

}  // namespace korvane
