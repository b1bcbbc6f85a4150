#include "util/json_members.hpp"

#include "util/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace korvane {
namespace {

namespace json = boost::json;

// Takes the parser's events and keeps only what it finds at the paths it follows; the limits are
// those of the document tree.
class PathWatcher {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  PathWatcher(std::span<const JsonPath> paths, std::span<JsonPathFinding> findings)
      : paths_(paths.first(std::min({paths.size(), findings.size(), max_json_paths}))), findings_(findings) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    const Paths way = depth_ == 0 ? every_path() : continuing_;
    value_met();
    open(way);
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) {
    value_met();
    open(0);
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (chain() != 0) pieces_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view last, std::size_t, json::error_code&) {
    if (chain() == 0) return true;
    std::string_view key(last.data(), last.size());
    if (!pieces_.empty()) key = pieces_.append(key);
    key_met(key);
    pieces_.clear();
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (valued_ != 0) pieces_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view last, std::size_t, json::error_code&) {
    if (valued_ != 0) {
      std::string_view value(last.data(), last.size());
      if (!pieces_.empty()) value = pieces_.append(value);
      for_each_path(valued_, [&](std::size_t path) { findings_[path].string.emplace(value); });
      pieces_.clear();
    }
    value_met();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return value_met(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return value_met(); }
  bool on_double(double, json::string_view, json::error_code&) { return value_met(); }
  bool on_bool(bool, json::error_code&) { return value_met(); }
  bool on_null(json::error_code&) { return value_met(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // One bit for each path.
  using Paths = std::uint8_t;
  static_assert(max_json_paths <= 8 * sizeof(Paths));

  Paths every_path() const {
    Paths paths = 0;
    for (std::size_t path = 0; path < paths_.size(); ++path) {
      if (!paths_[path].empty()) paths = static_cast<Paths>(paths | (1u << path));
    }
    return paths;
  }

  // The paths whose way the object open now is on.
  Paths chain() const { return depth_ < chain_.size() ? chain_[depth_] : 0; }

  template <typename Visit>
  void for_each_path(Paths paths, Visit visit) {
    for (std::size_t path = 0; path < paths_.size(); ++path) {
      if ((paths & (1u << path)) != 0) visit(path);
    }
  }

  void open(Paths way) {
    ++depth_;
    if (depth_ < chain_.size()) chain_[depth_] = way;
  }

  bool close() {
    --depth_;
    return true;
  }

  // A key in the object at `depth_`, on the way of the paths in `chain_[depth_]`: the end of a
  // path, whose value comes next, or a step of one, whose earlier findings the new member replaces.
  void key_met(std::string_view key) {
    const std::size_t step = depth_ - 1;
    for_each_path(chain(), [&](std::size_t path) {
      if (paths_[path][step] != key) return;
      const auto bit = static_cast<Paths>(1u << path);
      if (paths_[path].size() == depth_) {
        ++findings_[path].members;
        findings_[path].string.reset();
        valued_ = static_cast<Paths>(valued_ | bit);
      } else {
        findings_[path] = JsonPathFinding{};
        continuing_ = static_cast<Paths>(continuing_ | bit);
      }
    });
  }

  bool value_met() {
    valued_ = 0;
    continuing_ = 0;
    return true;
  }

  std::span<const JsonPath> paths_;
  std::span<JsonPathFinding> findings_;
  std::size_t depth_ = 0;
  // For each depth, the paths whose way the object open there is on; none for an array.
  std::array<Paths, json_max_depth + 1> chain_{};
  // The paths that the value to come ends, and those it may lead on.
  Paths valued_ = 0;
  Paths continuing_ = 0;
  // A key or string that comes in pieces.
  std::string pieces_;
};

// The scanning below reads text that parsed, yet never reads past its end whatever it is given.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Past the closing quote of the string literal that opens at `at`.
std::size_t skip_string(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size()) {
    const void* quote = std::memchr(text.data() + at, '"', text.size() - at);
    if (quote == nullptr) return text.size();
    const std::size_t found = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    std::size_t backslashes = 0;
    while (found - backslashes > at && text[found - backslashes - 1] == '\\') ++backslashes;
    at = found + 1;
    if (backslashes % 2 == 0) return at;
  }
  return text.size();
}

// Past the value that starts at `at`.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = skip_string(text, at);
        continue;
      }
      ++at;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at;
      }
    }
    return text.size();
  }
  while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
  return at;
}

bool has_escapes(std::string_view literal) { return literal.find('\\') != std::string_view::npos; }

// A string literal's contents as written, without its quotes.
std::string_view contents(std::string_view literal) {
  return literal.size() < 2 ? std::string_view{} : literal.substr(1, literal.size() - 2);
}

// A key's string literal with escapes, decoded as the document tree decodes it.
std::optional<std::string> decoded(std::string_view literal) {
  boost::system::error_code error;
  const json::value value = parse_json(literal, error);
  if (error || !value.is_string()) return std::nullopt;
  return std::string(value.get_string());
}

}  // namespace

bool check_json(std::string_view text, std::span<const JsonPath> paths, std::span<JsonPathFinding> findings) {
  json::parse_options options;
  options.max_depth = json_max_depth;
  json::basic_parser<PathWatcher> parser(options, paths, findings);
  json::error_code error;
  const std::size_t taken = parser.write_some(false, text.data(), text.size(), error);
  return !error && taken == text.size();
}

JsonObjectMembers::JsonObjectMembers(std::string_view text) : text_(text), at_(skip_space(text, 0)) {
  is_object_ = at_ < text_.size() && text_[at_] == '{';
  ended_ = !is_object_;
  if (is_object_) ++at_;
}

std::optional<JsonMember> JsonObjectMembers::next() {
  if (ended_) return std::nullopt;
  at_ = skip_space(text_, at_);
  if (at_ < text_.size() && text_[at_] == ',') at_ = skip_space(text_, at_ + 1);
  if (at_ >= text_.size() || text_[at_] != '"') {
    ended_ = true;
    return std::nullopt;
  }
  const std::size_t key_start = at_;
  at_ = skip_string(text_, at_);
  const std::string_view key = text_.substr(key_start, at_ - key_start);
  at_ = skip_space(text_, at_);
  if (at_ >= text_.size() || text_[at_] != ':') {
    ended_ = true;
    return std::nullopt;
  }
  const std::size_t value_start = skip_space(text_, at_ + 1);
  at_ = skip_value(text_, value_start);
  return JsonMember{key, text_.substr(value_start, at_ - value_start)};
}

bool key_is(std::string_view key, std::string_view name) {
  if (!has_escapes(key)) return contents(key) == name;
  return decoded(key) == name;
}

}  // namespace korvane
