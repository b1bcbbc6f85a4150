/*
 * Looks up routes by exact path and method, and splits a request target at its first question
 * mark. The lookups share one router built from three registrations, and the splitting functions
 * need no router.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

// No test calls this handler; it is here because a route cannot be added without one.
net::awaitable<Response> answer(Request) { co_return empty_response(Status::ok); }

Router sample_router() {
  Router router;
  router.add("/authorize", Verb::get, BodyUse::ignore, answer);
  router.add("/authorize", Verb::post, BodyUse::read, answer);
  router.add("/token", Verb::post, BodyUse::read, answer);
  return router;
}

TEST(Router, MatchesExactPathsByMethod) {
  const Router router = sample_router();
  const struct {
    std::string_view path;
    Verb method;
    bool found;
    bool is_head;
    // HEAD comes along with a GET route, so /authorize lists GET, HEAD, POST while /token, which
    // has no GET, lists POST alone.
    std::string_view allow;  // empty: 404 or found
  } cases[] = {
      {"/authorize", Verb::get, true, false, ""},
      {"/authorize", Verb::head, true, true, ""},
      {"/authorize", Verb::post, true, false, ""},
      {"/authorize", Verb::put, false, false, "GET, HEAD, POST"},
      {"/token", Verb::head, false, false, "POST"},
      {"/token", Verb::get, false, false, "POST"},
      {"/token/", Verb::post, false, false, ""},
      {"/Token", Verb::post, false, false, ""},
      {"/", Verb::get, false, false, ""},
  };
  for (const auto& c : cases) {
    const RouteLookup lookup = router.find(c.path, c.method);
    EXPECT_EQ(lookup.route != nullptr, c.found) << c.path << " " << bhttp::to_string(c.method);
    EXPECT_EQ(lookup.is_head, c.is_head) << c.path;
    // An unset allow is compared as an empty view, so rows without a list need no branch of their
    // own.
    EXPECT_EQ(lookup.allow ? std::string_view(*lookup.allow) : std::string_view{}, c.allow) << c.path;
  }
  EXPECT_EQ(router.find("/authorize", Verb::post).route->body_use, BodyUse::read);
}

TEST(Router, SplitsTargetsIntoPathAndQuery) {
  EXPECT_EQ(target_path("/a?b=c?d"), "/a");
  EXPECT_EQ(target_query("/a?b=c?d"), "b=c?d");
  EXPECT_EQ(target_path("/a"), "/a");
  EXPECT_EQ(target_query("/a"), "");
}

}  // namespace
}  // namespace korvane::http
