/*
 * Builds the page on which a user types a pairing code to let an app in, as one HTML string
 * wrapped in a response. Text from the request, the error or the published client passes through
 * html_escape before it joins the markup, directly or by way of append_hidden. Nothing is
 * remembered between requests here: the form's hidden fields carry the client's parameters into
 * the POST to /authorize.
 */
#include "oauth/consent_page.hpp"

namespace korvane {
namespace {

// Ends inside the open body element, so the renderer has to append the closing tags. The uppercase
// style changes just what the user sees; the browser submits the letters as typed.
constexpr std::string_view page_head = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex">
<title>Connect Korvane</title>
<style>
body{font-family:-apple-system,BlinkMacSystemFont,sans-serif;max-width:420px;margin:64px auto;padding:0 16px;color:#1a1a1a}
input[type=text]{width:100%;box-sizing:border-box;padding:10px;font-size:18px;letter-spacing:2px;text-transform:uppercase;margin-top:8px}
button{margin-top:16px;padding:10px 20px;font-size:16px;cursor:pointer}
.who{background:#f4f4f5;border-radius:8px;padding:12px 14px}
.who b{word-break:break-all}
</style>
</head>
<body>
<h2>Connect Korvane</h2>
)";

// Escapes the value but not the name, so callers must pass a fixed field name.
void append_hidden(std::string& page, std::string_view name, std::string_view value) {
  page += R"(<input type="hidden" name=")";
  page += name;
  page += R"(" value=")";
  page += html_escape(value);
  page += "\">\n";
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the input keeps the ampersands of entities already written from being escaped
  // again. Covering both quote characters makes the result fit quoted attributes as well as text.
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

std::string_view displayed_host(std::string_view redirect_uri) {
  constexpr std::string_view separator = "://";
  const auto scheme_end = redirect_uri.find(separator);
  if (scheme_end == std::string_view::npos) return redirect_uri;
  std::string_view rest = redirect_uri.substr(scheme_end + separator.size());
  rest = rest.substr(0, rest.find(separator));
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

http::Response render_consent_form(const ConsentRequest& request, const std::optional<std::string>& error,
                                   const std::optional<PublishedClient>& published) {
  std::string page(page_head);
  page += "<div class=\"who\">\n<p>An app calling itself <b>" + html_escape(request.client_name) +
          "</b> is asking to use your Korvane memories.</p>\n";
  if (published) {
    page += "<p>Its description is published by <b>" + html_escape(published->host) +
            "</b>; the name above is what the app says of itself.</p>\n";
  }
  page += "<p>Access goes to <b>" +
          html_escape(displayed_host(request.redirect_uri)) +
          "</b>. Only continue if you started this from that app yourself.</p>\n";
  if (published && published->redirects_only_to_this_machine) {
    page += "<p style=\"color:#8a4b00;font-weight:600\">This app only sends you back to your own computer. "
            "Continue only if you are running it yourself, on this computer.</p>\n";
  }
  page += "</div>\n"
          "<p>Enter the pairing code your Korvane device just showed you to finish connecting.</p>\n";
  if (error) page += "<p style=\"color:#b00020\">" + html_escape(*error) + "</p>\n";
  page += "<form method=\"post\" action=\"/authorize\">\n"
          R"(<input type="text" name="pairing_code" placeholder="ABCDE-FGHJK" autocomplete="off" autofocus required>)"
          "\n";
  append_hidden(page, "client_id", request.client_id);
  append_hidden(page, "redirect_uri", request.redirect_uri);
  append_hidden(page, "code_challenge", request.code_challenge);
  // An absent state adds no field, which keeps it distinct from a state that was sent empty.
  if (request.state) append_hidden(page, "state", *request.state);
  page += "<button type=\"submit\">Connect</button>\n</form>\n</body>\n</html>\n";

  http::Response response;
  response.headers.set(http::bhttp::field::content_type, "text/html; charset=utf-8");
  response.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
  response.headers.set(http::bhttp::field::x_frame_options, "DENY");
  response.headers.set("Referrer-Policy", "no-referrer");
  // The page embeds the values of one authorization request, so caches must not store it.
  response.headers.set(http::bhttp::field::cache_control, "no-store");
  response.body = std::move(page);
  return response;
}

}  // namespace korvane
