#include "mcp/pipeline.hpp"

#include "device/forwarding.hpp"
#include "device/live_bridge.hpp"
#include "device/offline.hpp"
#include "mcp/auth.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/policy.hpp"
#include "mcp/reply_cache.hpp"
#include "mcp/sessions.hpp"
#include "relay/limits.hpp"
#include "relay/usage.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <memory>

namespace korvane {
namespace {

using http::Status;
namespace json = boost::json;

constexpr std::size_t logged_device_id_characters = 8;

// What one POST carries through the pipeline once it is known to be a JSON-RPC message. It is
// handed from step to step on the heap: coroutine frames too large for Asio's frame cache would
// each cost a fresh allocation.
struct McpCall {
  RelayState state;
  Grant grant;
  Instant started;
  std::size_t bytes_in;
  json::value message;
  std::string method;
  std::optional<json::value> id;
  std::string label;
};

bool is_web_only(const Grant& grant) {
  return grant.device_id.size() == 64 && std::all_of(grant.device_id.begin(), grant.device_id.end(),
                                                      [](char c) { return c == '0'; });
}

http::Response accepted() { return http::empty_response(Status::accepted); }

http::Response json_answer(Status status, const json::value& reply) {
  return http::json_response(status, write_json(reply));
}

// A refusal that is counted as usage but is not a carried request.
http::Response counted_refusal(const McpCall& call, Status status, json::value reply) {
  std::string text = write_json(reply);
  record_usage(call.state, call.grant, call.label, call.started, call.bytes_in, &reply, text.size());
  return http::json_response(status, std::move(text));
}

http::Response refusal_with_id(const McpCall& call, std::int64_t code, std::string_view message,
                               std::string_view status) {
  return json_answer(Status::ok, jsonrpc_error(*call.id, code, message, status));
}

// The reply that reached the end of the pipeline: counted, logged, and for an answered
// "initialize" sent with a new session id.
http::Response final_answer(const McpCall& call, const std::string& epoch, const json::value& reply) {
  std::string text = write_json(reply);
  record_usage(call.state, call.grant, call.label, call.started, call.bytes_in, &reply, text.size());
  log_line(outside(std::string_view(call.grant.device_id).substr(0, logged_device_id_characters)), " ",
           outside(call.method), " in ", call.bytes_in, "B out ", text.size(), "B");
  http::Response response = http::json_response(Status::ok, std::move(text));
  if (call.method == "initialize" && reply.is_object() && reply.get_object().contains("result")) {
    std::string session_id = new_session_id(*call.state.session_key, call.grant.connection, epoch);
    record_session_use(call.state, call.grant, session_id);
    response.headers.set("mcp-session-id", http::is_valid_header_value(session_id) ? session_id : "invalid-session-id");
  }
  return response;
}

json::value answer_offline(const McpCall& call, bool may_have_run) {
  return offline_or_fallback(*call.id, call.grant, call.method,
                             device_info(call.state, call.grant.device_id, call.grant.scope), may_have_run);
}

// A notification for an online device; whether it arrives is not reported.
http::net::awaitable<void> forward_notification(RelayState state, Grant grant, std::string method,
                                                json::value message) {
  if (method == "notifications/cancelled") {
    if (auto rewritten = map_cancellation(state, grant, message)) {
      co_await forward_to_device(state, grant.device_id, std::move(*rewritten));
    }
  } else if (method.starts_with("notifications/")) {
    co_await forward_to_device(state, grant.device_id, std::move(message));
  }
}

// The device's answer, or the relay's own when the device cannot give one.
http::net::awaitable<http::Response> ask_device(std::unique_ptr<McpCall> owned_call, std::string epoch) {
  McpCall& call = *owned_call;
  const json::value* params = call.message.get_object().if_contains("params");
  if (call.method == "tools/call" && params != nullptr && params->is_object()) {
    const auto tool = tool_name(*params);
    if (tool && call.grant.scope.refuses_tool(*tool)) {
      co_return counted_refusal(call, Status::ok,
                                jsonrpc_error(*call.id, -32000,
                                              "This connection is read-only. Reconnect from the Korvane app with "
                                              "write access if you want ChatGPT to save or forget memories.",
                                              "relay_scope"));
    }
  }
  // The message itself is not needed past this point; only its id, kept apart, is.
  json::value stamped = std::move(call.message);
  stamp_scope(stamped, call.grant);
  DeviceReply reply =
      co_await request_device(call.state, call.grant.device_id, call.grant.connection, std::move(stamped));
  switch (reply.outcome) {
    case DeviceOutcome::answered:
      maybe_cache(call.state, call.grant, call.method, reply.answer);
      co_return final_answer(call, epoch, reply.answer);
    case DeviceOutcome::timed_out:
      co_return counted_refusal(
          call, Status::gateway_timeout,
          jsonrpc_error(*call.id, -32000, "Korvane on that computer didn't answer in time. Try again.",
                        "device_timeout"));
    case DeviceOutcome::not_delivered:
    case DeviceOutcome::link_gone:
      break;
  }
  co_return final_answer(call, epoch, answer_offline(call, reply.outcome == DeviceOutcome::link_gone));
}

// Everything after the message is known to be a request or notification of an allowed method.
http::net::awaitable<http::Response> carry(std::unique_ptr<McpCall> owned_call, std::optional<std::string> session_id) {
  McpCall& call = *owned_call;
  if (!call.grant.approved) {
    if (!call.id) co_return accepted();
    co_return refusal_with_id(call, -32000,
                              "Allow " + call.grant.client_name + " in the Korvane app on " + call.grant.device_name +
                                  " first (Connected apps), then try again.",
                              "awaiting_approval");
  }
  call.label = usage_label(call.message);

  const bool web_only = is_web_only(call.grant);
  std::string epoch = "web";
  if (!web_only) {
    const auto link = device_link(call.state, call.grant.device_id);
    epoch = link ? link->epoch : "offline";
  }
  const std::string limit_key = web_only ? "web:" + call.grant.account : call.grant.device_id;
  if (!within_rate(call.state, call.grant, limit_key)) {
    if (!call.id) co_return too_many("rate limited", rate_window);
    co_return counted_refusal(
        call, Status::ok,
        jsonrpc_error(*call.id, -32000,
                      "Rate limit: the relay carries 60 requests a minute per account. Wait a moment and try again.",
                      "rate_limited"));
  }

  if (call.method == "initialize") {
    if (!admit_session(call.state, call.grant)) {
      co_return counted_refusal(call, Status::ok,
                                jsonrpc_error(call.id.value_or(nullptr), -32000,
                                              "This account already has 4 hosted-client sessions open. Close one, "
                                              "or wait 30 minutes for an idle one to end.",
                                              "too_many_sessions"));
    }
  } else {
    if (!session_id) co_return http::text_response(Status::bad_request, "missing Mcp-Session-Id");
    if (!session_valid(*call.state.session_key, *session_id, call.grant.connection, epoch)) {
      co_return http::text_response(Status::not_found,
                                    "unknown or ended session (the device reconnected); initialize again");
    }
    record_session_use(call.state, call.grant, *session_id);
  }

  if (web_only) {
    if (!call.id) co_return accepted();
    co_return final_answer(call, epoch, web_reply(*call.id, call.state, call.grant));
  }
  if (epoch == "offline") {
    if (!call.id) co_return accepted();
    co_return final_answer(call, epoch, answer_offline(call, false));
  }
  if (!call.id) {
    co_await forward_notification(call.state, call.grant, call.method, call.message);
    co_return accepted();
  }
  co_return co_await ask_device(std::move(owned_call), std::move(epoch));
}

}  // namespace

http::net::awaitable<http::Response> handle_post(RelayState state, http::Request request) {
  auto authenticated = mcp_auth(state, request);
  if (auto* refusal = std::get_if<http::Response>(&authenticated)) co_return std::move(*refusal);
  auto owned_call = std::make_unique<McpCall>(McpCall{.state = std::move(state),
                                                      .grant = std::get<Grant>(std::move(authenticated)),
                                                      .started = {},
                                                      .bytes_in = request.body().size(),
                                                      .message = json::value(message_storage()),
                                                      .method = {},
                                                      .id = {},
                                                      .label = {}});
  McpCall& call = *owned_call;
  call.started = call.state.clock->now();

  const std::string& body = request.body();
  boost::system::error_code error;
  if (body.size() > max_mcp_message_bytes) {
    const json::value oversized = parse_json(body, error);
    const json::value* id = oversized.is_object() ? oversized.get_object().if_contains("id") : nullptr;
    co_return json_answer(Status::ok, jsonrpc_error(id ? *id : json::value(nullptr), -32600,
                                                    "The message is larger than the relay carries (1 MB).",
                                                    "message_too_large"));
  }
  call.message = parse_json(body, error, call.message.storage());
  if (error) co_return http::text_response(Status::bad_request, "invalid JSON-RPC body: " + error.message());

  const json::object* object = call.message.if_object();
  const json::value* method = object ? object->if_contains("method") : nullptr;
  const json::value* id = object ? object->if_contains("id") : nullptr;
  if (method == nullptr || !method->is_string()) {
    if (id == nullptr) co_return accepted();
    co_return json_answer(Status::ok, jsonrpc_error(*id, -32600, "Not a JSON-RPC request.", "invalid_request"));
  }
  call.method = method->get_string();
  if (id != nullptr) call.id = *id;
  if (!method_allowed(call.method)) {
    if (!call.id) co_return accepted();
    co_return refusal_with_id(call, -32601, "That method isn't available through the relay.", "method_not_allowed");
  }

  std::optional<std::string> session_id;
  if (const auto header = request.find("mcp-session-id"); header != request.end() && http::is_visible_ascii(header->value(), false)) {
    session_id = std::string(header->value());
  }
  co_return co_await carry(std::move(owned_call), std::move(session_id));
}

bool within_rate(const RelayState& state, const Grant& grant, const std::string& limit_key) {
  const std::string account_key = "rate:" + grant.account;
  const std::string device_key = "rate-dev:" + limit_key;
  const std::string burst_key = "burst-dev:" + limit_key;
  const WindowCheck windows[] = {{account_key, requests_per_account_minute, rate_window},
                                 {device_key, requests_per_device_minute, rate_window},
                                 {burst_key, requests_per_device_burst, burst_window}};
  return limits_in_turn(state, windows, true);
}

std::optional<json::value> map_cancellation(const RelayState& state, const Grant& grant, const json::value& message) {
  boost::system::error_code missing;
  const json::value* request_id = message.find_pointer("/params/requestId", missing);
  if (request_id == nullptr) return std::nullopt;
  const auto relay_id = pending_relay_id(state, grant.device_id, grant.connection, *request_id);
  if (!relay_id) return std::nullopt;
  json::value rewritten = message;
  rewritten.get_object()["params"].get_object()["requestId"] = *relay_id;
  return rewritten;
}

}  // namespace korvane
