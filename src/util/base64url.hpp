#pragma once

#include <span>
#include <string>

namespace korvane {

// Base64 with the URL-safe alphabet and no padding.
std::string base64url_encode(std::span<const unsigned char> bytes);

}  // namespace korvane
