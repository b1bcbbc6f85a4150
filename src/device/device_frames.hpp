#pragma once

#include "device/device_link.hpp"

#include <string>
#include <string_view>

namespace korvane {

// Largest device reply the relay carries to a client.
inline constexpr std::size_t max_device_reply_bytes = 1'048'576;

// Handles one text frame from a device: a reply goes to the request waiting for it as the device
// wrote it, but for its "id", which becomes the client's (or the "message_too_large" error goes
// instead when it is over 1 MB); what answers nothing is logged and dropped. True when the frame
// asks for a pairing code.
bool handle_text_frame(std::string_view text, PendingRequests& pending, const std::string& device_id);

// The same, from the frame's parsed document, which the relay then writes anew: the way for frames
// that name their "id" more than once (the document keeps the last).
bool handle_frame_as_tree(std::string_view text, PendingRequests& pending, const std::string& device_id);

}  // namespace korvane
