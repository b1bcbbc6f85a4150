/*
 * Decodes a request's query, form body or JSON body into a value, or into an error response ready
 * to send. The body extractors check the Content-Type before they look at the body, so a wrong
 * type is answered 415 whatever the body holds. Bad queries and JSON syntax errors give 400; bad
 * forms and JSON members that break a rule give 422. extract_json_object builds on extract_json,
 * then applies the rules in order and reports the first one broken.
 */
#include "http/extract.hpp"

#include "http/json_keys.hpp"
#include "http/router.hpp"
#include "util/json_reader.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::http {
namespace {

// The media type of a Content-Type value in lower case, without parameters.
std::string media_type(const Request& request) {
  std::string_view value = request[bhttp::field::content_type];
  // Parameters are cut before trimming, since blanks may stand before the ';': "Application/JSON ;
  // charset=utf-8" becomes "application/json". Without a ';', find gives npos and the whole value
  // stays.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string type(value);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

bool is_json_media_type(std::string_view type) {
  constexpr std::string_view application = "application/";
  if (!type.starts_with(application)) return false;
  const std::string_view subtype = type.substr(application.size());
  // The size test refuses a bare "+json"; "problem+json" passes.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

bool has_kind(const boost::json::value& value, JsonKind kind) {
  switch (kind) {
    case JsonKind::string:
      return value.is_string();
    case JsonKind::string_array:
      // An empty array passes, as all_of holds for no items.
      return value.is_array() && std::all_of(value.get_array().begin(), value.get_array().end(),
                                             [](const auto& item) { return item.is_string(); });
  }
  return false;
}

Response unprocessable(std::string why) {
  return text_response(Status::unprocessable_entity, "invalid JSON body: " + why);
}

}  // namespace

Extracted<DecodedFields> extract_query(const Request& request, std::span<const FieldRule> rules) {
  auto decoded = decode_fields(target_query(request.target()), rules);
  if (!decoded.ok()) return text_response(Status::bad_request, "invalid query string: " + decoded.error());
  return std::move(decoded).value();
}

Extracted<DecodedFields> extract_form(const Request& request, std::span<const FieldRule> rules) {
  if (media_type(request) != "application/x-www-form-urlencoded") {
    return text_response(Status::unsupported_media_type,
                         "expected a form body (Content-Type: application/x-www-form-urlencoded)");
  }
  auto decoded = decode_fields(request.body(), rules);
  if (!decoded.ok()) return text_response(Status::unprocessable_entity, "invalid form body: " + decoded.error());
  return std::move(decoded).value();
}

Extracted<boost::json::value> extract_json(const Request& request) {
  if (!is_json_media_type(media_type(request))) {
    return text_response(Status::unsupported_media_type,
                         "expected a JSON body (Content-Type: application/json)");
  }
  boost::system::error_code error;
  boost::json::value value = parse_json(request.body(), error);
  if (error) return text_response(Status::bad_request, "invalid JSON body: " + error.message());
  return value;
}

Extracted<boost::json::object> extract_json_object(const Request& request,
                                                   std::span<const JsonMemberRule> rules) {
  auto extracted = extract_json(request);
  if (!extracted.ok()) return std::move(extracted).error();
  auto& value = extracted.value();
  if (!value.is_object()) return unprocessable("expected a JSON object");

  // Duplicates are looked for in the raw body because the parsed object keeps a single value for
  // each name. Only names that have a rule are checked; other members stay in the returned object.
  const std::vector<std::string> keys = top_level_keys(request.body());
  for (const JsonMemberRule& rule : rules) {
    if (std::count(keys.begin(), keys.end(), rule.name) > 1) {
      return unprocessable("member " + std::string(rule.name) + " given twice");
    }
    const boost::json::value* member = value.get_object().if_contains(rule.name);
    // An optional member given as null counts as absent but stays in the returned object, so
    // callers must expect null there. A required one given as null goes on to has_kind and is
    // refused as the wrong type.
    const bool absent = member == nullptr || (!rule.required && member->is_null());
    if (absent) {
      if (rule.required) return unprocessable("missing member " + std::string(rule.name));
      continue;
    }
    if (!has_kind(*member, rule.kind)) {
      return unprocessable("member " + std::string(rule.name) + " has the wrong type");
    }
  }
  return std::move(value.get_object());
}

}  // namespace korvane::http
