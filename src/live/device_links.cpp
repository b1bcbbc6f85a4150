/*
 * Keeps the current link of each device in a map, with every method holding `mutex_` for its whole
 * lookup or change. Epochs decide whether a removal still applies, so news about an old link
 * cannot remove its successor. Links removed by `attach`, `take_older` and `take_all` are handed
 * to the caller, who decides what becomes of them.
 */
#include "live/device_links.hpp"

#include <mutex>
#include <utility>

namespace korvane {

std::shared_ptr<DeviceLink> DeviceLinks::attach(std::string_view device_id, LinkedDevice linked) {
  std::lock_guard lock(mutex_);
  auto found = links_.find(device_id);
  if (found == links_.end()) {
    links_.emplace(std::string(device_id), std::move(linked));
    return nullptr;
  }
  return std::exchange(found->second, std::move(linked)).link;
}

// A late detach is harmless: if epoch A was replaced by B, detaching A finds B and leaves it.
void DeviceLinks::detach(std::string_view device_id, std::string_view epoch) {
  std::lock_guard lock(mutex_);
  const auto found = links_.find(device_id);
  if (found != links_.end() && found->second.epoch == epoch) links_.erase(found);
}

std::shared_ptr<DeviceLink> DeviceLinks::take_older(std::string_view device_id, std::string_view newer_epoch) {
  std::lock_guard lock(mutex_);
  const auto found = links_.find(device_id);
  // Plain string comparison orders ULIDs by time, as they have a fixed length. Holding B, a newer
  // epoch C takes the link, while B itself or A leaves it in place.
  if (found == links_.end() || found->second.epoch >= newer_epoch) return nullptr;
  std::shared_ptr<DeviceLink> taken = std::move(found->second.link);
  links_.erase(found);
  return taken;
}

std::optional<LinkedDevice> DeviceLinks::find(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  const auto found = links_.find(device_id);
  if (found == links_.end()) return std::nullopt;
  return found->second;
}

// The returned shared pointer keeps the link alive after the lock is released, even if the device
// is detached meanwhile.
std::shared_ptr<DeviceLink> DeviceLinks::link_of(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  const auto found = links_.find(device_id);
  return found == links_.end() ? nullptr : found->second.link;
}

std::vector<std::pair<std::string, std::string>> DeviceLinks::held() const {
  std::vector<std::pair<std::string, std::string>> held;
  std::lock_guard lock(mutex_);
  held.reserve(links_.size());
  for (const auto& [device_id, linked] : links_) held.emplace_back(device_id, linked.epoch);
  return held;
}

std::vector<LinkedDevice> DeviceLinks::take_all() {
  std::vector<LinkedDevice> taken;
  std::lock_guard lock(mutex_);
  taken.reserve(links_.size());
  // Moving out leaves hollow entries behind, so the map is cleared before the lock is released.
  for (auto& [device_id, linked] : links_) taken.push_back(std::move(linked));
  links_.clear();
  return taken;
}

std::vector<LinkedDevice> DeviceLinks::all() const {
  std::vector<LinkedDevice> copied;
  std::lock_guard lock(mutex_);
  copied.reserve(links_.size());
  for (const auto& [device_id, linked] : links_) copied.push_back(linked);
  return copied;
}

std::size_t DeviceLinks::size() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

}  // namespace korvane
