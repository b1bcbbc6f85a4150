#pragma once

#include "device/device_link.hpp"

#include <memory>
#include <string_view>

namespace korvane {

// How the relay ends a device's link. Each is callable from any thread, and a link leaves
// `LinkState::open` only once: a departing link that is then replaced still closes once.

// A newer link of the device took over: no new call goes over this one; once the calls it carries
// are answered (or given up), it closes with a close frame without code or reason.
void retire_replaced(std::shared_ptr<DeviceLink> link);

// Another relay of this address now holds the device's link of `newer_epoch`: an older link of the
// device here is retired as a replaced one.
void close_if_claimed_elsewhere(DeviceLinks& links, std::string_view device_id, std::string_view newer_epoch);

// The relay drains. A link that carries calls asks its device to link anew at once; once its calls
// are answered it closes with 1001 ("going away"), after which the device links again at once.
void depart(std::shared_ptr<DeviceLink> link);

// Closes the link's connection now, for a drain out of time: its waiting requests learn that the
// link went away.
void cut(const std::shared_ptr<DeviceLink>& link);

// Whether any request waits on the link for its reply.
bool carries_calls(PendingRequests& pending);

}  // namespace korvane
