/*
 * Checks which HTTP status a request gets when its form, query or JSON body is read against a
 * table of rules. Each test builds a request, hands it to one extractor with its rules, and
 * reduces the outcome to a single number through status_of. The last test looks at the rejection
 * itself, its type and its text.
 */
#include "http/extract.hpp"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

// An empty content_type leaves the header out altogether, which is how the cases below ask for a
// request without one. The method is POST even for the query tests, whose input is in the target.
Request make_request(std::string_view target, std::string_view content_type, std::string body) {
  Request request{Verb::post, target, 11};
  if (!content_type.empty()) request.set(bhttp::field::content_type, content_type);
  request.body() = std::move(body);
  return request;
}

template <typename T>
unsigned status_of(const Extracted<T>& extracted) {
  // 200 here only marks success, as an extracted value has no status of its own; a refusal carries
  // a ready response whose status is read.
  return extracted.ok() ? 200 : static_cast<unsigned>(extracted.error().status);
}

// The flag says whether the field must be present.
const FieldRule form_rules[] = {{"grant_type", true}, {"code", false}};

TEST(ExtractForm, StatusesOfTheHttpLayer) {
  // A wrong or missing content type gives 415 although the body would be readable, while a body
  // that breaks the rules gives 422. %E0 decodes to a single byte that is not valid UTF-8.
  const struct {
    std::string_view content_type;
    std::string body;
    unsigned status;
  } cases[] = {
      {"application/x-www-form-urlencoded", "grant_type=authorization_code&code=x", 200},
      {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", "grant_type=a", 200},
      {"", "grant_type=a", 415},
      {"application/json", "grant_type=a", 415},
      {"application/x-www-form-urlencoded", "code=x", 422},
      {"application/x-www-form-urlencoded", "grant_type=a&grant_type=b", 422},
      {"application/x-www-form-urlencoded", "grant_type=%E0", 422},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(extract_form(make_request("/token", c.content_type, c.body), form_rules)), c.status)
        << c.content_type << " " << c.body;
  }
}

// Missing, repeated and undecodable fields are refused as in a form, but with 400 in place of 422.
TEST(ExtractQuery, RefusesWith400) {
  const FieldRule rules[] = {{"response_type", true}};
  EXPECT_EQ(status_of(extract_query(make_request("/authorize?response_type=code", "", ""), rules)), 200u);
  EXPECT_EQ(status_of(extract_query(make_request("/authorize", "", ""), rules)), 400u);
  EXPECT_EQ(status_of(extract_query(make_request("/authorize?response_type=a&response_type=b", "", ""), rules)),
            400u);
  EXPECT_EQ(status_of(extract_query(make_request("/authorize?response_type=%", "", ""), rules)), 400u);
}

const JsonMemberRule json_rules[] = {{"redirect_uris", JsonKind::string_array, true},
                                     {"client_name", JsonKind::string, false}};

TEST(ExtractJsonObject, StatusesOfTheHttpLayer) {
  // 400 is for text that is not JSON, 422 for valid JSON of the wrong shape. An optional member
  // may be null, a required one may not. Repeats are refused for the names in the rules at the top
  // level: "other" may come twice, and so may client_name inside a nested object.
  const struct {
    std::string_view content_type;
    std::string body;
    unsigned status;
  } cases[] = {
      {"application/json", R"({"redirect_uris":["https://a.example/cb"]})", 200},
      {"application/json; charset=utf-8", R"({"redirect_uris":[],"client_name":null,"other":{"x":1}})", 200},
      {"application/vnd.example+json", R"({"redirect_uris":[],"other":1,"other":2})", 200},
      {"text/plain", R"({"redirect_uris":[]})", 415},
      {"", R"({"redirect_uris":[]})", 415},
      {"application/json", R"({"redirect_uris":[)", 400},
      {"application/json", "", 400},
      {"application/json", R"([])", 422},
      {"application/json", R"({})", 422},
      {"application/json", R"({"redirect_uris":null})", 422},
      {"application/json", R"({"redirect_uris":"https://a.example/cb"})", 422},
      {"application/json", R"({"redirect_uris":[1]})", 422},
      {"application/json", R"({"redirect_uris":[],"client_name":5})", 422},
      {"application/json", R"({"redirect_uris":[],"redirect_uris":[]})", 422},
      {"application/json", R"({"redirect_uris":[],"client_name":"a","client_name":"b"})", 422},
      {"application/json", R"({"redirect_uris":[],"nested":{"client_name":1,"client_name":2}})", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(extract_json_object(make_request("/register", c.content_type, c.body), json_rules)),
              c.status)
        << c.content_type << " " << c.body;
  }
}

TEST(ExtractJsonObject, RejectionsAreShortPlainText) {
  const auto extracted = extract_json_object(make_request("/register", "application/json", "{}"), json_rules);
  const Response& rejection = extracted.error();
  EXPECT_EQ(rejection.headers[bhttp::field::content_type], text_plain);
  // The text names the missing member, so a caller can see what to add.
  EXPECT_EQ(rejection.payload(), "invalid JSON body: missing member redirect_uris");
}

}  // namespace
}  // namespace korvane::http
