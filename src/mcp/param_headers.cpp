/*
 * Checks that the Mcp-Param-* headers of a tool call repeat the arguments its schema marks.
 * param_headers copies the headers out of the request; check_param_headers then collects the
 * marked arguments from the schema, finds each one's value and header, and returns the first
 * disagreement. The marks found are views into the schema, which must stay alive and unchanged
 * during the check.
 */
#include "mcp/param_headers.hpp"

#include "http/response.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace korvane {
namespace {

namespace json = boost::json;

constexpr std::string_view param_prefix = "mcp-param-";

// An argument the schema marks: the header name it is mirrored to, and the "properties" keys that
// lead to it.
struct MarkedArgument {
  std::string_view header;
  std::vector<std::string_view> path;
};

// An empty name is no token. A mark whose text fails this test is passed over, so its argument is
// treated as unmarked.
bool is_token(std::string_view name) {
  constexpr std::string_view token_punctuation = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           token_punctuation.find(c) != std::string_view::npos;
  });
}

// Walks the schema depth first with one shared path, pushed before a property and popped after it,
// so each mark has to store its own copy. A property "b" marked "Region" inside "a" gives the
// header "Region" and the path a, b. A marked property is still searched for marks further down.
void collect_marked(const json::object& schema, std::vector<std::string_view>& path,
                    std::vector<MarkedArgument>& marked) {
  const json::value* properties = schema.if_contains("properties");
  if (properties == nullptr || !properties->is_object()) return;
  for (const auto& [key, property] : properties->get_object()) {
    const json::object* property_schema = property.if_object();
    if (property_schema == nullptr) continue;
    path.push_back(key);
    const json::value* header = property_schema->if_contains("x-mcp-header");
    if (header != nullptr && header->is_string() && is_token(header->get_string())) {
      marked.push_back(MarkedArgument{.header = header->get_string(), .path = path});
    }
    collect_marked(*property_schema, path, marked);
    path.pop_back();
  }
}

// The argument's value, when it has one other than null.
const json::value* argument_at(const json::value* arguments, const std::vector<std::string_view>& path) {
  // Once a step finds no object or no key the pointer stays null through the remaining keys. An
  // explicit null at the end counts as no value, so a header sent for it is refused.
  for (const std::string_view key : path) {
    const json::object* object = arguments ? arguments->if_object() : nullptr;
    arguments = object ? object->if_contains(key) : nullptr;
  }
  return arguments != nullptr && !arguments->is_null() ? arguments : nullptr;
}

// Header names match without regard to case, and the first of several with the same name is used.
// The pointer is into `headers`.
const std::string* header_named(const ParamHeaders& headers, std::string_view name) {
  const auto found = std::find_if(headers.begin(), headers.end(),
                                  [&](const auto& header) { return boost::beast::iequals(header.first, name); });
  return found == headers.end() ? nullptr : &found->second;
}

bool same_value(std::string_view header, const json::value& argument) {
  switch (argument.kind()) {
    case json::kind::string:
      return header == std::string_view(argument.get_string());
    case json::kind::bool_:
      return header == (argument.get_bool() ? "true" : "false");
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: {
      double number = 0;
      const auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), number);
      // The whole text has to be a number, so "42abc" fails for 42, while "42" and "42.0" both
      // match it.
      return error == std::errc() && end == header.data() + header.size() && number == argument.to_number<double>();
    }
    // Arrays and objects have no header form, so a header sent for one never matches.
    default:
      return false;
  }
}

}  // namespace

ParamHeaders param_headers(const http::Request& request) {
  ParamHeaders headers;
  for (const auto& field : request) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    // The name has to be longer than the prefix, so a bare "Mcp-Param-" is skipped. Names and
    // values are copied as strings and outlive the request.
    if (name.size() > param_prefix.size() && boost::beast::iequals(name.substr(0, param_prefix.size()), param_prefix)) {
      headers.emplace_back(name.substr(param_prefix.size()), std::string_view(field.value().data(), field.value().size()));
    }
  }
  return headers;
}

std::optional<LadderRefusal> check_param_headers(const json::object& input_schema, const json::value* arguments,
                                                 const ParamHeaders& headers) {
  std::vector<MarkedArgument> marked;
  std::vector<std::string_view> path;
  collect_marked(input_schema, path, marked);
  for (const MarkedArgument& argument : marked) {
    const std::string header_name = "Mcp-Param-" + std::string(argument.header);
    const json::value* value = argument_at(arguments, argument.path);
    const std::string* raw = header_named(headers, argument.header);
    if (raw == nullptr) {
      // Neither side has a value, which is agreement; only one side having it is refused either
      // way.
      if (value == nullptr) continue;
      return headers_disagree("the arguments carry a value for the " + header_name + " header, which is absent");
    }
    if (value == nullptr) {
      return headers_disagree("the " + header_name + " header is sent for an argument the body does not carry");
    }
    // The characters are checked as sent, before decoding, so an encoded value may stand for text
    // that could not be sent plainly.
    const auto decoded = http::is_visible_ascii(*raw, true) ? decoded_header_value(*raw) : std::nullopt;
    if (!decoded) return headers_disagree("the " + header_name + " header carries an invalid value");
    if (!same_value(*decoded, *value)) {
      return headers_disagree("the " + header_name + " header does not match the argument it mirrors");
    }
  }
  return std::nullopt;
}

}  // namespace korvane
