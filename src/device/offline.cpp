/*
 * Builds what the relay answers in place of a device that cannot reply. Each discovery result
 * comes from the device's saved answers, and one that is missing or does not parse falls back, on
 * its own, to the compiled-in snapshot. `device_info` gathers both and filters the tool list;
 * `offline_or_fallback` wraps the one the method asks for and filters nothing, so the list must be
 * filtered before it gets there. `tool_input_schema` searches the same two sources unfiltered. The
 * state kept between calls is the parsed snapshot and one flag about its text, both set once.
 */
#include "device/offline.hpp"

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/jsonrpc.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

// Declared at global scope, so its definition must be outside `korvane` too, or the program does
// not link.
std::string_view embedded_tool_snapshot();

namespace korvane {
namespace {

struct ToolSnapshot {
  std::optional<boost::json::value> initialize_result;
  std::optional<boost::json::value> tools_result;
};

// Parsed once, on first use.
const ToolSnapshot& tool_snapshot() {
  // The language lets one thread initialise a local static while others wait, so callers need no
  // lock.
  static const ToolSnapshot snapshot = [] {
    boost::system::error_code error;
    const boost::json::value document = parse_json(embedded_tool_snapshot(), error);
    ToolSnapshot parsed;
    // A snapshot that does not parse leaves both results empty instead of failing the caller.
    if (error || !document.is_object()) return parsed;
    const auto* initialize = document.get_object().if_contains("initialize");
    if (initialize != nullptr && initialize->is_object()) parsed.initialize_result = *initialize;
    const auto* tools = document.get_object().if_contains("tools");
    if (tools != nullptr && tools->is_object()) {
      const auto* list = tools->get_object().if_contains("tools");
      // The whole result object is kept, not only its array, because it is served as the
      // "tools/list" result.
      if (list != nullptr && list->is_array()) parsed.tools_result = *tools;
    }
    return parsed;
  }();
  return snapshot;
}

bool is_secret_tool(std::string_view name) { return name == "secret_list" || name == "secret_request"; }

// A saved answer's text as JSON, nothing when there is none or it does not parse.
std::optional<boost::json::value> parsed_answer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::system::error_code error;
  boost::json::value answer = parse_json(*text, error);
  if (error) return std::nullopt;
  return answer;
}

boost::json::value success(const boost::json::value& id, boost::json::value result) {
  boost::json::object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

}  // namespace

DeviceInfo device_info(const SavedAnswers& saved, const RelayScope& scope) {
  const ToolSnapshot& snapshot = tool_snapshot();
  DeviceInfo info;
  info.initialize_result = parsed_answer(saved.initialize_result);
  if (!info.initialize_result) info.initialize_result = snapshot.initialize_result;
  if (auto tools = parsed_answer(saved.tools_result)) {
    info.tools_result = offline_tools(scope, std::move(*tools));
  } else if (snapshot.tools_result) {
    // The snapshot is shared and const, so the filter works on a copy of it.
    info.tools_result = offline_tools(scope, *snapshot.tools_result);
  }
  return info;
}

std::optional<boost::json::object> tool_input_schema(const SavedAnswers& saved, std::string_view tool) {
  // A list whose text names no header mark (and escapes nothing that could spell one) marks no
  // argument, and is not parsed: that is nearly every list, on every modern tool call. The snapshot,
  // which stands in for a device that listed none, is looked at once.
  const auto may_mark = [](std::string_view text) {
    return text.find("x-mcp-header") != std::string_view::npos || text.find("\\u") != std::string_view::npos;
  };
  static const bool snapshot_may_mark = may_mark(embedded_tool_snapshot());
  // Saved text without a mark ends the search here, even when the snapshot has one; saved text
  // that may mark but does not parse goes on to the snapshot.
  if (saved.tools_result ? !may_mark(*saved.tools_result) : !snapshot_may_mark) return std::nullopt;
  const std::optional<boost::json::value> saved_tools = parsed_answer(saved.tools_result);
  const auto& tools_result = saved_tools ? saved_tools : tool_snapshot().tools_result;
  const boost::json::object* result = tools_result ? tools_result->if_object() : nullptr;
  const boost::json::value* tools = result ? result->if_contains("tools") : nullptr;
  if (tools == nullptr || !tools->is_array()) return std::nullopt;
  for (const auto& definition : tools->get_array()) {
    if (tool_name(definition) != tool) continue;
    const boost::json::value* schema = definition.get_object().if_contains("inputSchema");
    // The first tool of that name decides: if its schema is not an object, later duplicates are
    // not tried.
    if (schema != nullptr && schema->is_object()) return schema->get_object();
    return std::nullopt;
  }
  return std::nullopt;
}

boost::json::value offline_tools(const RelayScope& scope, boost::json::value tools_result) {
  boost::json::object* result = tools_result.if_object();
  boost::json::value* tools = result ? result->if_contains("tools") : nullptr;
  if (tools == nullptr || !tools->is_array()) return tools_result;
  boost::json::array kept;
  for (auto& tool : tools->get_array()) {
    const auto name = tool_name(tool);
    // Secret tools are left out even when the scope allows them; an entry without a name is kept.
    if (name && (scope.refuses_tool(*name) || is_secret_tool(*name))) continue;
    kept.push_back(std::move(tool));
  }
  *tools = std::move(kept);
  return tools_result;
}

boost::json::value offline_or_fallback(const boost::json::value& id, const Grant& grant, std::string_view method,
                                       DeviceInfo info, bool may_have_run) {
  std::string message = grant.device_name +
                        " is offline, so Korvane can't reach its memories right now. Open Korvane on that computer "
                        "(or wake it), then try again.";
  if (method == "tools/call" && may_have_run) {
    message += " This call may already have run on that computer, so check before trying it again.";
  }
  if (method == "ping") return success(id, boost::json::object{});
  if (method == "initialize" && info.initialize_result) return success(id, std::move(*info.initialize_result));
  if (method == "tools/list" && info.tools_result) return success(id, std::move(*info.tools_result));
  if (method == "tools/call") {
    // The same object goes out twice, as text and as structured content, so clients that read
    // either one get the hint.
    const boost::json::object structured{{"status", "device_offline"}, {"hint", message}};
    boost::json::object result;
    result["content"] = boost::json::array{boost::json::object{{"type", "text"}, {"text", write_json(structured)}}};
    result["structuredContent"] = structured;
    result["isError"] = false;
    return success(id, std::move(result));
  }
  // Reached by all other methods, and by discovery when neither the device nor the snapshot
  // supplied a result.
  return jsonrpc_error(id, -32000, message, "device_offline");
}

}  // namespace korvane
