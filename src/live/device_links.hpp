#pragma once

#include "util/brief_mutex.hpp"
#include "util/keyed_hash.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

// One live connection of a device. The device subsystem defines it; the registry only keeps it.
struct DeviceLink;

// A device's current link and the epoch that names it; a newer connection has a new epoch.
struct LinkedDevice {
  std::string epoch;
  std::shared_ptr<DeviceLink> link;
};

// Which devices are linked to this relay: at most one link per device id.
class DeviceLinks {
 public:
  // Registers the device's new link; the link it replaced, if any.
  std::shared_ptr<DeviceLink> attach(std::string_view device_id, LinkedDevice linked);
  // Removes the device's link if it is still the one of `epoch`.
  void detach(std::string_view device_id, std::string_view epoch);
  // Takes the device's link out when it is older than the link of `newer_epoch`, which another relay
  // holds. Epochs are ULIDs, so their order is the order in which the links began.
  std::shared_ptr<DeviceLink> take_older(std::string_view device_id, std::string_view newer_epoch);
  std::optional<LinkedDevice> find(std::string_view device_id) const;
  // The device's link alone, without its epoch: what a call needs.
  std::shared_ptr<DeviceLink> link_of(std::string_view device_id) const;
  // Every device linked here, by its id, with the epoch of its link.
  std::vector<std::pair<std::string, std::string>> held() const;
  // Takes every link out of the registry.
  std::vector<LinkedDevice> take_all();
  // Every link, left in the registry.
  std::vector<LinkedDevice> all() const;
  // How many devices are linked.
  std::size_t size() const;

 private:
  mutable BriefMutex mutex_;
  KeyedMap<std::string, LinkedDevice> links_;
};

}  // namespace korvane
