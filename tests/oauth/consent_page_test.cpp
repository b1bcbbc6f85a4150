#include "oauth/authorize.hpp"
#include "oauth/consent_page.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(HtmlEscape, EscapesAmpersandsFirst) {
  EXPECT_EQ(html_escape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
}

TEST(DisplayedHost, TheAuthorityAfterUserInformation) {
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

TEST(ConsentForm, HeadersFieldsAndEscaping) {
  const ConsentRequest request{"<script>alert('x')</script>", "CLIENT", "https://app.example.com/cb?a=1&b=2",
                               std::nullopt, "challenge\"x"};
  const http::Response page = render_consent_form(request, std::nullopt);
  EXPECT_EQ(page.status, http::Status::ok);
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["Content-Security-Policy"], "frame-ancestors 'none'");
  EXPECT_EQ(page.headers["X-Frame-Options"], "DENY");
  EXPECT_EQ(page.headers["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(page.headers["Cache-Control"], "no-store");

  const std::string_view html = page.payload();
  EXPECT_NE(html.find("<title>Connect Korvane</title>"), std::string_view::npos);
  EXPECT_NE(html.find(R"(<meta name="robots" content="noindex">)"), std::string_view::npos);
  EXPECT_NE(html.find("<h2>Connect Korvane</h2>"), std::string_view::npos);
  EXPECT_NE(html.find("An app calling itself <b>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</b> is asking to use "
                      "your Korvane memories."),
            std::string_view::npos);
  EXPECT_EQ(html.find("<script>"), std::string_view::npos);
  EXPECT_NE(html.find("Access goes to <b>app.example.com</b>. Only continue if you started this from that app "
                      "yourself."),
            std::string_view::npos);
  EXPECT_NE(html.find("Enter the pairing code your Korvane device just showed you to finish connecting."),
            std::string_view::npos);
  EXPECT_NE(html.find(R"(<form method="post" action="/authorize">)"), std::string_view::npos);
  EXPECT_NE(html.find(R"(<input type="text" name="pairing_code" placeholder="ABCDE-FGHJK" autocomplete="off" )"
                      R"(autofocus required>)"),
            std::string_view::npos);
  EXPECT_NE(html.find(R"(<input type="hidden" name="client_id" value="CLIENT">)"), std::string_view::npos);
  EXPECT_NE(html.find(R"(<input type="hidden" name="redirect_uri" value="https://app.example.com/cb?a=1&amp;b=2">)"),
            std::string_view::npos);
  EXPECT_NE(html.find(R"(<input type="hidden" name="code_challenge" value="challenge&quot;x">)"),
            std::string_view::npos);
  EXPECT_EQ(html.find(R"(name="state")"), std::string_view::npos);
  EXPECT_EQ(html.find("color:#b00020"), std::string_view::npos);
  EXPECT_NE(html.find(R"(<button type="submit">Connect</button>)"), std::string_view::npos);
}

TEST(ConsentForm, StateAndErrorAppearOnlyWhenGiven) {
  const ConsentRequest request{"App", "C", "https://a.example/cb", "s t&<", "ch"};
  const http::Response page = render_consent_form(request, "Bad <code>");
  const std::string_view html = page.payload();
  EXPECT_NE(html.find(R"(<input type="hidden" name="state" value="s t&amp;&lt;">)"), std::string_view::npos);
  EXPECT_NE(html.find(R"(<p style="color:#b00020">Bad &lt;code&gt;</p>)"), std::string_view::npos);
}

TEST(RedirectWithQuery, AppendsPercentEncodedPairs) {
  const struct {
    std::string_view uri;
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    std::string_view location;
  } cases[] = {
      {"https://a.example/cb", {{"code", "C1"}}, "https://a.example/cb?code=C1"},
      {"https://a.example/cb?x=1", {{"code", "C1"}, {"state", "a b&c"}}, "https://a.example/cb?x=1&code=C1&state=a%20b%26c"},
      {"https://a.example/cb#frag", {{"code", "C1"}}, "https://a.example/cb#frag?code=C1"},
      {"https://a.example/cb", {{"state", "é~-._"}}, "https://a.example/cb?state=%C3%A9~-._"},
  };
  for (const auto& c : cases) {
    const http::Response response = redirect_with_query(c.uri, c.pairs);
    EXPECT_EQ(response.status, http::Status::found);
    EXPECT_EQ(response.headers["Location"], c.location);
    EXPECT_TRUE(response.payload().empty());
  }
  for (std::string_view bad : {"https://a.example/c\nb", "https://a.example/\x7f", "https://a.example/\r"}) {
    const http::Response response = redirect_with_query(bad, {{"code", "C"}});
    EXPECT_EQ(response.status, http::Status::bad_request);
    EXPECT_EQ(response.payload(), "redirect_uri produced an invalid Location header");
  }
  EXPECT_EQ(redirect_with_query("https://a.example/c\tb", {{"code", "C"}}).status, http::Status::found);
}

}  // namespace
}  // namespace korvane
