#include "http/router.hpp"

namespace korvane::http {

void Router::add(std::string path, Verb method, BodyUse body_use, Handler handler) {
  PathRoutes& entry = paths_[std::move(path)];
  entry.routes.push_back(Route{method, body_use, std::move(handler)});
  if (!entry.allow.empty()) entry.allow += ", ";
  entry.allow += bhttp::to_string(method);
  if (method == Verb::get) entry.allow += ", HEAD";
}

void Router::never_cache(std::string_view path) {
  const auto entry = paths_.find(path);
  if (entry != paths_.end()) entry->second.never_cache = true;
}

RouteLookup Router::find(std::string_view path, Verb method) const {
  const auto entry = paths_.find(path);
  if (entry == paths_.end()) return {};
  const bool is_head = method == Verb::head;
  const Verb wanted = is_head ? Verb::get : method;
  const bool never_cache = entry->second.never_cache;
  for (const Route& route : entry->second.routes) {
    if (route.method == wanted) return RouteLookup{&route, is_head, nullptr, never_cache};
  }
  return RouteLookup{nullptr, false, &entry->second.allow, never_cache};
}

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::string_view target_query(std::string_view target) {
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

}  // namespace korvane::http
