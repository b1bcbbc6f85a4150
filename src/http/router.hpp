#pragma once

#include "http/response.hpp"
#include "util/keyed_hash.hpp"
#include "util/metrics.hpp"

#include <array>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane {
namespace http {

// The class of an answer's status, 1xx to 5xx.
enum class StatusClass { informational, success, redirection, client_error, server_error, count };

}  // namespace http

template <>
struct LabelNames<http::StatusClass> {
  static constexpr auto names = std::to_array<std::string_view>({"1xx", "2xx", "3xx", "4xx", "5xx"});
};

namespace http {

using Handler = std::function<net::awaitable<Response>(Request)>;

// Whether the HTTP layer reads the body for the handler (under the body limit) or discards it.
enum class BodyUse { ignore, read };

struct Route {
  Verb method;
  BodyUse body_use;
  Handler handler;
};

// The answers on one path, by status class.
class AnswerCounts {
 public:
  void count(Status status) noexcept;
  std::uint64_t of_class(StatusClass status_class) const noexcept { return by_class_.value(status_class); }

 private:
  CountersBy<StatusClass> by_class_;
};

// What the router decided for one request: a route to run, or the 404 / 405 answer.
struct RouteLookup {
  const Route* route = nullptr;
  bool is_head = false;
  const std::string* allow = nullptr;  // set for 405: the path's methods
  bool never_cache = false;            // every answer on the path says "Cache-Control: no-store"
  AnswerCounts* answers = nullptr;     // the path's, or those of every unknown path
};

// Exact, case-sensitive paths; the method picks the handler; HEAD is served by GET.
class Router {
 public:
  void add(std::string path, Verb method, BodyUse body_use, Handler handler);
  // Every answer on the path, the HTTP layer's refusals included, forbids caching.
  void never_cache(std::string_view path);
  RouteLookup find(std::string_view path, Verb method) const;

  // Adds the answers on each path, and on unknown paths as route "other", to the page.
  void write_metrics(Exposition& page) const;

 private:
  struct PathRoutes {
    std::vector<Route> routes;
    std::string allow;
    bool never_cache = false;
    mutable AnswerCounts answers;
  };
  std::unordered_map<std::string, PathRoutes, KeyedHash, std::equal_to<>> paths_;
  // Apart, so that a router can be moved.
  std::unique_ptr<AnswerCounts> unknown_path_answers_ = std::make_unique<AnswerCounts>();
};

// The path of a request target: everything before the first "?".
std::string_view target_path(std::string_view target);
// The query of a request target: everything after the first "?", or empty.
std::string_view target_query(std::string_view target);

}  // namespace http
}  // namespace korvane
