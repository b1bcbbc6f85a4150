#pragma once

#include "http/types.hpp"

#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::http {

inline constexpr std::string_view text_plain = "text/plain; charset=utf-8";
inline constexpr std::string_view application_json = "application/json";
// Every answer carries it with "nosniff": no browser may read a body as another type than it is sent as.
inline constexpr std::string_view content_type_options = "X-Content-Type-Options";

// Runs on the connection once a handler has accepted a protocol upgrade; the HTTP layer
// serves nothing more on it.
using UpgradeHandler = std::function<net::awaitable<void>(beast::tcp_stream)>;

struct Relocation;

// One complete answer of a handler. The body is owned text or read-only program data
// (served without copying). A handler may instead leave the rest of the request to another
// runtime (`relocation`).
struct Response {
  Status status = Status::ok;
  bhttp::fields headers;
  std::variant<std::string, std::string_view> body;
  UpgradeHandler upgrade;
  std::unique_ptr<Relocation> relocation;

  std::string_view payload() const;
};

// The rest of a request, best carried out on another runtime: the one whose thread serves what the
// request waits on. The connection loop may move the connection there before the rest begins; it
// then answers from there and serves its next requests there.
struct Relocation {
  net::any_io_executor runtime;
  net::awaitable<Response> rest;
  // When set, called on the rest's runtime if the client closes the connection before the rest ends.
  std::function<void()> client_gone;
};

Response empty_response(Status status);
Response text_response(Status status, std::string text);
Response json_response(Status status, std::string json_text);
Response static_response(std::string_view content_type, std::string_view bytes);
// The answer that `rest` gives once the connection has moved to `runtime`; `client_gone`, if
// given, hears of the client leaving while the rest runs.
Response relocated(net::any_io_executor runtime, net::awaitable<Response> rest,
                   std::function<void()> client_gone = {});
// 429 with the message as plain text and a Retry-After of the given seconds.
Response too_many_requests(std::string message, std::chrono::seconds retry_after);
// The answer with a Retry-After of the given seconds.
Response retry_after(Response answer, std::chrono::seconds seconds);

// A header value the relay may send: no control characters other than horizontal tab.
bool is_valid_header_value(std::string_view value);

// A header value made only of visible ASCII (0x20 to 0x7E), and horizontal tabs when allowed.
bool is_visible_ascii(std::string_view value, bool tabs_allowed);

}  // namespace korvane::http
