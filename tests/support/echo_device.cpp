/*
 * Plays the device's end of a relay link on a background thread: it receives a frame, records it,
 * parses it and sends an answer if one is due. The test's thread reads the recorded frames under
 * the mutex, and answering_ tells disconnect whether the loop is still running.
 */
#include "support/echo_device.hpp"

#include "util/json_writer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

namespace korvane::testing {
namespace {

namespace json = boost::json;

// Returns nullopt when no reply is due: a frame without an id or a method, or a call of
// "never_answers". Params {"name":"recall"} come back as {"echo":{"name":"recall"}}, absent params
// as a null echo, and an unknown method gets an empty result.
std::optional<json::value> answer_to(const json::value& frame) {
  const json::object* request = frame.if_object();
  if (request == nullptr || !request->contains("id") || !request->contains("method")) return std::nullopt;
  const json::value& method = request->at("method");
  json::value result;
  if (method == "initialize") {
    result = json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                         R"("serverInfo":{"name":"echo-device","version":"1"}})");
  } else if (method == "tools/list") {
    result = json::parse(R"({"tools":[{"name":"recall"},{"name":"remember"},{"name":"secret_list"}]})");
  } else if (method == "tools/call") {
    const json::value* params = request->if_contains("params");
    if (params && params->is_object() && params->as_object().if_contains("name") &&
        params->as_object().at("name") == "never_answers") {
      return std::nullopt;
    }
    result = json::object{{"echo", params ? *params : json::value(nullptr)}};
  } else {
    result = json::object{};
  }
  return json::object{{"jsonrpc", "2.0"}, {"id", request->at("id")}, {"result", std::move(result)}};
}

}  // namespace

EchoDevice::EchoDevice(unsigned short port, std::string_view device_id)
    : device_(port, device_id, "echo-secret"), thread_([this] { answer_until_closed(); }) {}

EchoDevice::~EchoDevice() { disconnect(); }

void EchoDevice::disconnect() {
  // A joined thread is no longer joinable, so the destructor does nothing after an explicit
  // disconnect.
  if (!thread_.joinable()) return;
  // Once the link has ended by itself the socket is closed; only a link still up is cut here.
  if (answering_) device_.shutdown();
  thread_.join();
}

std::vector<std::string> EchoDevice::frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

void EchoDevice::answer_until_closed() {
  while (auto text = device_.receive()) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before parsing, so text that is not valid JSON is kept too.
      frames_.push_back(*text);
    }
    boost::system::error_code error;
    const json::value frame = json::parse(*text, error);
    if (error) continue;
    if (const auto answer = answer_to(frame)) device_.send(write_json(*answer));
  }
  answering_ = false;
}

}  // namespace korvane::testing
