/*
 * Builds the answers that handlers return and checks text meant for header values. Each builder
 * but retry_after fills a fresh Response, whose status stays ok unless set; too_many_requests puts
 * retry_after on top of text_response.
 */
#include "http/response.hpp"

namespace korvane::http {

// For owned text the view points into this response, so it holds only while the response stays in
// place and its body is unchanged.
std::string_view Response::payload() const {
  if (const auto* owned = std::get_if<std::string>(&body)) return *owned;
  return std::get<std::string_view>(body);
}

Response empty_response(Status status) {
  Response response;
  response.status = status;
  return response;
}

Response text_response(Status status, std::string text) {
  Response response;
  response.status = status;
  response.headers.set(bhttp::field::content_type, text_plain);
  response.body = std::move(text);
  return response;
}

Response json_response(Status status, std::string json_text) {
  Response response;
  response.status = status;
  response.headers.set(bhttp::field::content_type, application_json);
  response.body = std::move(json_text);
  return response;
}

// Keeps only a view of the bytes, which must therefore outlive the response; the content type is
// copied into the headers.
Response static_response(std::string_view content_type, std::string_view bytes) {
  Response response;
  response.headers.set(bhttp::field::content_type, content_type);
  response.body = bytes;
  return response;
}

Response relocated(net::any_io_executor runtime, net::awaitable<Response> rest,
                   std::function<void()> client_gone) {
  Response response;
  response.relocation =
      std::make_unique<Relocation>(Relocation{std::move(runtime), std::move(rest), std::move(client_gone)});
  return response;
}

Response too_many_requests(std::string message, std::chrono::seconds wait) {
  return retry_after(text_response(Status::too_many_requests, std::move(message)), wait);
}

Response retry_after(Response answer, std::chrono::seconds seconds) {
  answer.headers.set(bhttp::field::retry_after, std::to_string(seconds.count()));
  return answer;
}

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, byte 0xE9 would be -23 without the cast and be refused as below 0x20.
    // As 233 it passes here, while is_visible_ascii refuses it as above 0x7E.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view value, bool tabs_allowed) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 || c > 0x7E) && !(tabs_allowed && c == '\t')) return false;
  }
  return true;
}

}  // namespace korvane::http
