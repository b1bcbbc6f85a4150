/*
 * Builds the uncacheable 503 that the token endpoint returns when the backend throws
 * `StoreUnavailable`: a JSON error body plus a retry hint of `store_retry_after`, ten seconds.
 */
#include "oauth/store_fault.hpp"

#include "records/backend.hpp"
#include "util/json_writer.hpp"

#include <boost/json/object.hpp>

namespace korvane {

http::Response oauth_store_fault() {
  boost::json::object body;
  body["error"] = "temporarily_unavailable";
  body["error_description"] = "the relay cannot store this right now; try again shortly";
  http::Response response = http::json_response(http::Status::service_unavailable, write_json(body));
  response.headers.set(http::bhttp::field::cache_control, "no-store");
  return http::retry_after(std::move(response), store_retry_after);
}

}  // namespace korvane
