#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Reading JSON text by position, without building a document: what the relay passes on keeps the
// bytes it came with.

// Whether `text` is one JSON document that `parse_json` accepts (the same syntax, UTF-8 and depth
// rules), checked without building anything.
bool is_json(std::string_view text);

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

// The string that a value's text stands for, escapes decoded (into `scratch` when it has any);
// nothing when the value is not a string.
std::optional<std::string_view> json_string(std::string_view value, std::string& scratch);

// The value's text of the last member of `object` named `name`: the one a parsed object keeps.
// Nothing when there is none, or `object` is not an object.
std::optional<std::string_view> last_member(std::string_view object, std::string_view name);

}  // namespace korvane
