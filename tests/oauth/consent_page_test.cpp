/*
 * Checks the HTML form on which a user approves a client, and the redirect that carries the answer
 * back. The form tests render a ConsentRequest and then read the hidden fields out of the HTML
 * again, undoing the escapes, to show that posting the form returns the same values it was given.
 * Other tests cover the pieces on their own: escaping, the host shown to the user, and the
 * building of the Location header.
 */
#include "oauth/authorize.hpp"
#include "oauth/consent_page.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvane {
namespace {

TEST(HtmlEscape, EscapesAmpersandsFirst) {
  // If "<" were replaced before "&", the ampersand of the new "&lt;" would be escaped again and
  // the page would show the entity as text.
  EXPECT_EQ(html_escape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // Input that already looks like an entity gets no special treatment, so it is displayed exactly
  // as it was supplied.
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
}

TEST(DisplayedHost, TheAuthorityAfterUserInformation) {
  // Unlike document_client_host, this keeps the port. User information is dropped, and a second
  // "://" does not restart the search, so the first host is the one shown. Text without a scheme
  // comes back whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://app.example.com/cb?x=1", "app.example.com"},
      {"http://127.0.0.1:8976/cb", "127.0.0.1:8976"},
      {"https://user@app.example.com#f", "app.example.com"},
      {"https://a.example?q=https://b.example", "a.example"},
      {"https://evil.example://good.example/", "evil.example"},
      {"no-scheme-here", "no-scheme-here"},
  };
  for (const auto& [uri, host] : cases) EXPECT_EQ(displayed_host(uri), host) << uri;
}

// The form's hidden fields as a browser would post them back: names and values with the HTML
// escapes undone.
std::map<std::string, std::string> hidden_fields(std::string_view html) {
  // "&amp;" must come last. Undone first, "&amp;lt;" would turn into "&lt;" and then wrongly into
  // "<".
  const std::pair<std::string_view, std::string_view> escapes[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  std::map<std::string, std::string> fields;
  constexpr std::string_view opening = R"(<input type="hidden" name=")";
  for (auto at = html.find(opening); at != std::string_view::npos; at = html.find(opening, at + 1)) {
    const auto name_end = html.find('"', at + opening.size());
    // 7 is the length of value=" including its quote. The value ends at the next quote, so an
    // unescaped quote in a field would cut it short and fail the comparison.
    const auto value_start = html.find("value=\"", name_end) + 7;
    std::string value(html.substr(value_start, html.find('"', value_start) - value_start));
    for (const auto& [escape, character] : escapes) {
      // The search resumes after the character just written, so that character cannot become part
      // of another match: "&amp;amp;" ends as "&amp;".
      for (auto found = value.find(escape); found != std::string::npos; found = value.find(escape, found + 1)) {
        value.replace(found, escape.size(), character);
      }
    }
    fields[std::string(html.substr(at + opening.size(), name_end - at - opening.size()))] = value;
  }
  return fields;
}

TEST(ConsentForm, PostsBackWhatItWasGivenAndShowsNothingRaw) {
  // The name holds markup, the redirect an ampersand and the challenge a quote, so each kind of
  // value would break the page if it were inserted raw. The state is left out.
  const ConsentRequest request{"<script>alert('x')</script>", "CLIENT", "https://app.example.com/cb?a=1&b=2",
                               std::nullopt, "challenge\"x"};
  const http::Response page = render_consent_form(request, std::nullopt);
  EXPECT_EQ(page.status, http::Status::ok);
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  // This header and X-Frame-Options both forbid showing the form inside another site's frame,
  // where a user could be led to click it unknowingly.
  EXPECT_EQ(page.headers["Content-Security-Policy"], "frame-ancestors 'none'");
  EXPECT_EQ(page.headers["X-Frame-Options"], "DENY");
  EXPECT_EQ(page.headers["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(page.headers["Cache-Control"], "no-store");

  const std::string_view html = page.payload();
  // Comparing the whole map also proves that there is no hidden state field when no state was
  // given.
  EXPECT_EQ(hidden_fields(html), (std::map<std::string, std::string>{{"client_id", "CLIENT"},
                                                                     {"redirect_uri", request.redirect_uri},
                                                                     {"code_challenge", request.code_challenge}}));
  EXPECT_NE(html.find(R"(<form method="post" action="/authorize">)"), std::string_view::npos);
  EXPECT_NE(html.find(R"(name="pairing_code")"), std::string_view::npos);
  EXPECT_EQ(html.find("<script>"), std::string_view::npos);
  EXPECT_NE(html.find("<b>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</b>"), std::string_view::npos);
  EXPECT_NE(html.find("<b>app.example.com</b>"), std::string_view::npos);
  // This colour is the error paragraph's style, so its absence means that no error was rendered.
  EXPECT_EQ(html.find("color:#b00020"), std::string_view::npos);
}

TEST(ConsentForm, StateAndErrorAppearOnlyWhenGiven) {
  const ConsentRequest request{"App", "C", "https://a.example/cb", "s t&<", "ch"};
  const http::Response page = render_consent_form(request, "Bad <code>");
  const std::string_view html = page.payload();
  EXPECT_NE(html.find(R"(<input type="hidden" name="state" value="s t&amp;&lt;">)"), std::string_view::npos);
  EXPECT_NE(html.find(R"(<p style="color:#b00020">Bad &lt;code&gt;</p>)"), std::string_view::npos);
}

TEST(RedirectWithQuery, AppendsPercentEncodedPairs) {
  // The first pair is joined with "?" or, if the address already has a query, with "&". The
  // existing query is kept as it stands, so "%2Fhome" is not encoded twice. Encoding works on
  // UTF-8 bytes: "é" becomes "%C3%A9", while "~-._" are unreserved and stay.
  const struct {
    std::string_view uri;
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    std::string_view location;
  } cases[] = {
      {"https://a.example/cb", {{"code", "C1"}}, "https://a.example/cb?code=C1"},
      {"https://a.example/cb?x=1", {{"code", "C1"}, {"state", "a b&c"}}, "https://a.example/cb?x=1&code=C1&state=a%20b%26c"},
      {"http://127.0.0.1:9/cb?next=%2Fhome", {{"code", "C1"}}, "http://127.0.0.1:9/cb?next=%2Fhome&code=C1"},
      {"https://a.example/cb", {{"state", "é~-._"}}, "https://a.example/cb?state=%C3%A9~-._"},
  };
  for (const auto& c : cases) {
    const http::Response response = redirect_with_query(c.uri, c.pairs);
    EXPECT_EQ(response.status, http::Status::found);
    EXPECT_EQ(response.headers["Location"], c.location);
    EXPECT_TRUE(response.payload().empty());
  }
  // A line break inside a Location value could end the header early, so such an address is
  // answered with 400 instead of a redirect. DEL is refused too, while a tab passes.
  for (std::string_view bad : {"https://a.example/c\nb", "https://a.example/\x7f", "https://a.example/\r"}) {
    const http::Response response = redirect_with_query(bad, {{"code", "C"}});
    EXPECT_EQ(response.status, http::Status::bad_request);
    EXPECT_EQ(response.payload(), "redirect_uri produced an invalid Location header");
  }
  EXPECT_EQ(redirect_with_query("https://a.example/c\tb", {{"code", "C"}}).status, http::Status::found);
}

}  // namespace
}  // namespace korvane
