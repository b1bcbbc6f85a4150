#pragma once

#include "device/device_link.hpp"

#include <string>
#include <string_view>

namespace korvane {

// Largest device reply the relay carries to a client.
inline constexpr std::size_t max_device_reply_bytes = 1'048'576;

// Handles one text frame from a device: a reply goes to the request waiting for it, with the
// client's id restored (or the "message_too_large" error when it is over 1 MB); what answers
// nothing is logged and dropped. True when the frame asks for a pairing code.
bool handle_text_frame(std::string_view text, PendingRequests& pending, const std::string& device_id);

}  // namespace korvane
