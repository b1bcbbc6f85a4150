/*
 * Declares the handlers that answer with the relay's PNG and SVG icons.
 */
#pragma once

#include "http/response.hpp"

namespace korvane {

http::net::awaitable<http::Response> handle_icon_png();
http::net::awaitable<http::Response> handle_icon_svg();

}  // namespace korvane
