/*
 * Checks that http::too_many_requests builds a plain-text reply and writes the wait to Retry-After
 * as a bare number of seconds, so seconds(60) becomes "60" with no unit.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using std::chrono::seconds;

TEST(TooManyRequests, PlainTextWithRetryAfter) {
  const http::Response response = http::too_many_requests("rate limited", seconds(60));
  EXPECT_EQ(response.status, http::Status::too_many_requests);
  EXPECT_EQ(response.payload(), "rate limited");
  EXPECT_EQ(response.headers[http::bhttp::field::retry_after], "60");
  EXPECT_EQ(response.headers[http::bhttp::field::content_type], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace korvane
