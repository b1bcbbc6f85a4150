#include "util/json_members.hpp"

#include "util/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstring>

namespace korvane {
namespace {

namespace json = boost::json;

// Takes every event of the parser and builds nothing; the limits are those of the document tree.
struct NothingBuilt {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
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

// A string literal with escapes, decoded as the document tree decodes it; nothing when it is not one.
std::optional<std::string> decoded(std::string_view literal) {
  boost::system::error_code error;
  const json::value value = parse_json(literal, error);
  if (error || !value.is_string()) return std::nullopt;
  return std::string(value.get_string());
}

}  // namespace

bool is_json(std::string_view text) {
  json::parse_options options;
  options.max_depth = json_max_depth;
  json::basic_parser<NothingBuilt> parser(options);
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

std::optional<std::string_view> json_string(std::string_view value, std::string& scratch) {
  if (value.empty() || value.front() != '"') return std::nullopt;
  if (!has_escapes(value)) return contents(value);
  auto text = decoded(value);
  if (!text) return std::nullopt;
  scratch = std::move(*text);
  return scratch;
}

std::optional<std::string_view> last_member(std::string_view object, std::string_view name) {
  std::optional<std::string_view> last;
  JsonObjectMembers members(object);
  while (const auto member = members.next()) {
    if (key_is(member->key, name)) last = member->value;
  }
  return last;
}

}  // namespace korvane
