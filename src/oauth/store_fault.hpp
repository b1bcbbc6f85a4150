#pragma once

#include "http/response.hpp"

namespace korvane {

// 503 with Retry-After, as an OAuth error: the record was not stored, so the request did not succeed.
http::Response oauth_store_fault();

}  // namespace korvane
