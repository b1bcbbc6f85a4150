#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// Reading JSON text without building a document: what the relay passes on keeps the bytes it
// came with.

// A path of member keys from a document's top level, such as {"result", "structuredContent"}; an
// empty one finds nothing.
using JsonPath = std::span<const std::string_view>;

// What a check found at one path, as the parsed document has it: where a key is written twice
// the last counts, with all that is under it.
struct JsonPathFinding {
  // How many members the path's last key names in the object that counts ("id" written twice: 2).
  std::size_t members = 0;
  // The last one's value when it is a string, its escapes decoded.
  std::optional<std::string> string;
};

// Most paths a check follows at once.
inline constexpr std::size_t max_json_paths = 8;

// Whether `text` is one JSON document that `parse_json` accepts (the same syntax, UTF-8 and depth
// rules), checked in one pass that builds nothing but one finding for each of `paths`, in
// `findings`, which start empty and are as many.
bool check_json(std::string_view text, std::span<const JsonPath> paths, std::span<JsonPathFinding> findings);

// One member of an object as written: its key's string literal, quotes included, and its value's text.
struct JsonMember {
  std::string_view key;
  std::string_view value;
};

// The members of the object that `text`, valid JSON, is, one after another in the order written;
// none when it is not an object. Keys are not merged: a key written twice comes twice.
class JsonObjectMembers {
 public:
  explicit JsonObjectMembers(std::string_view text);

  bool is_object() const { return is_object_; }
  // The next member, nothing after the last.
  std::optional<JsonMember> next();

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool is_object_ = false;
  bool ended_ = false;
};

// Whether a key's string literal, escapes decoded, is `name`.
bool key_is(std::string_view key, std::string_view name);

}  // namespace korvane
