// Bytes as a query string, a form body and a JSON body, through the HTTP layer's extractors.
#include "http/extract.hpp"
#include "http/json_keys.hpp"

#include <cstddef>
#include <cstdint>

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  static const http::FieldRule fields[] = {{"client_id", true}, {"state", false}, {"code", false}};
  static const http::JsonMemberRule members[] = {{"redirect_uris", http::JsonKind::string_array, true},
                                                 {"client_name", http::JsonKind::string, false}};

  // The same bytes follow "/x?" and fill the body, so one input reaches the query, form and JSON
  // readers; the fixed prefix keeps the target a path even for empty input.
  http::Request request{http::Verb::post, "/x?" + input, 11};
  request.body() = input;
  http::extract_query(request, fields);
  // Setting the field again replaces its value, so the one request is read first as a form and
  // then as JSON.
  request.set(http::bhttp::field::content_type, "application/x-www-form-urlencoded");
  http::extract_form(request, fields);
  request.set(http::bhttp::field::content_type, "application/json");
  http::extract_json_object(request, members);
  http::top_level_keys(input);
  return 0;
}
