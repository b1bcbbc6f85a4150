/*
 * Answers icon requests with PNG or SVG bytes, both through one helper that sets the type and the
 * caching.
 */
#include "app/icons.hpp"

#include <string_view>

// Declared outside the namespace: inside it they would name other functions and fail to link.
std::string_view embedded_icon_png();
std::string_view embedded_icon_svg();

namespace korvane {
namespace {

// 86400 seconds let browsers and shared caches reuse an icon for one day.
constexpr std::string_view icon_cache_control = "public, max-age=86400";

http::Response icon(std::string_view content_type, std::string_view bytes) {
  http::Response response = http::static_response(content_type, bytes);
  response.headers.set(http::bhttp::field::cache_control, icon_cache_control);
  return response;
}

}  // namespace

http::net::awaitable<http::Response> handle_icon_png() { co_return icon("image/png", embedded_icon_png()); }

http::net::awaitable<http::Response> handle_icon_svg() {
  co_return icon("image/svg+xml", embedded_icon_svg());
}

}  // namespace korvane
