/*
 * Maps exact paths to handlers by method and keeps answer counts for each path. add() fills the
 * table, find() hands out pointers into it, and write_metrics() reads the counters that those
 * pointers lead to. Add all routes before looking any up: a later add() on a path can move its
 * routes and leave earlier pointers dangling.
 */
#include "http/router.hpp"

#include <algorithm>

namespace korvane::http {

void AnswerCounts::count(Status status) noexcept {
  const auto hundreds = static_cast<std::size_t>(status) / 100;
  // 404 gives 4 and lands at index 3, client_error; a status below 100 is not counted.
  if (hundreds >= 1 && hundreds <= label_names<StatusClass>().size()) {
    by_class_.add(static_cast<StatusClass>(hundreds - 1));
  }
}

void Router::add(std::string path, Verb method, BodyUse body_use, Handler handler) {
  PathRoutes& entry = paths_[std::move(path)];
  entry.routes.push_back(Route{method, body_use, std::move(handler)});
  if (!entry.allow.empty()) entry.allow += ", ";
  entry.allow += bhttp::to_string(method);
  if (method == Verb::get) entry.allow += ", HEAD";
}

// A path not yet added is ignored, so this must follow its add().
void Router::never_cache(std::string_view path) {
  const auto entry = paths_.find(path);
  if (entry != paths_.end()) entry->second.never_cache = true;
}

RouteLookup Router::find(std::string_view path, Verb method) const {
  const auto entry = paths_.find(path);
  if (entry == paths_.end()) return RouteLookup{.answers = unknown_path_answers_.get()};
  const bool is_head = method == Verb::head;
  const Verb wanted = is_head ? Verb::get : method;
  const bool never_cache = entry->second.never_cache;
  AnswerCounts* answers = &entry->second.answers;
  for (const Route& route : entry->second.routes) {
    if (route.method == wanted) return RouteLookup{&route, is_head, nullptr, never_cache, answers};
  }
  // The path is known but not the method: a non-null allow tells this 405 from the 404 above.
  return RouteLookup{nullptr, false, &entry->second.allow, never_cache, answers};
}

void Router::write_metrics(Exposition& page) const {
  constexpr std::string_view name = "korvane_relay_http_requests_total";
  page.family(name, "HTTP requests answered, by route and status class.", "counter");
  std::vector<std::pair<std::string_view, const AnswerCounts*>> routes;
  for (const auto& [path, entry] : paths_) routes.emplace_back(path, &entry.answers);
  // The map has no set order; sorting by the unique paths keeps the page stable, with "other"
  // last.
  std::sort(routes.begin(), routes.end());
  routes.emplace_back("other", unknown_path_answers_.get());
  for (const auto& [route, answers] : routes) {
    for (const StatusClass status_class : every_value<StatusClass>()) {
      page.sample(name, {{"route", route}, {"status_class", label_name(status_class)}},
                  answers->of_class(status_class));
    }
  }
}

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::string_view target_query(std::string_view target) {
  const auto mark = target.find('?');
  // Without the check, npos + 1 would wrap to 0 and return the whole target.
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

}  // namespace korvane::http
