#pragma once

#include "records/records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// What the relay may serve for a device that cannot answer, for one connection.
struct DeviceInfo {
  std::optional<boost::json::value> initialize_result;
  std::optional<boost::json::value> tools_result;  // already filtered for the connection's scope
};

// The device's own saved answers, parsed now, else the compiled-in snapshot of the app's answers.
DeviceInfo device_info(const SavedAnswers& saved, const RelayScope& scope);

// The input schema of the tool named `tool`, from the device's saved "tools/list" answer, else the
// snapshot's; whatever the connection's scope.
std::optional<boost::json::object> tool_input_schema(const SavedAnswers& saved, std::string_view tool);

// A copy of a "tools/list" result without the tools the scope refuses and the secret tools.
boost::json::value offline_tools(const RelayScope& scope, boost::json::value tools_result);

// The relay's answer for a device that is away: discovery from `info`, an empty ping, an
// "offline" tool result, or a "device_offline" error.
boost::json::value offline_or_fallback(const boost::json::value& id, const Grant& grant, std::string_view method,
                                       DeviceInfo info, bool may_have_run);

}  // namespace korvane
