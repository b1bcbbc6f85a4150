/*
 * Translates between clients of the newer revision and a device that speaks the older one.
 * Requests lose their reserved "_meta" keys, discovery is built from the device's "initialize"
 * result, and replies gain the members the newer revision expects. A reply has two routes:
 * reply_text_for_modern_client splices the members into the raw text, and where it returns nothing
 * the caller parses the reply and uses reply_for_modern_client. Both routes have to add the same
 * members with the same values, so a change to one needs the same change in the other.
 */
#include "mcp/modern_shape.hpp"

#include "mcp/modern_ladder.hpp"
#include "util/json_members.hpp"
#include "util/jsonrpc.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace korvane {
namespace {

namespace json = boost::json;

constexpr std::string_view server_info_meta_key = "io.modelcontextprotocol/serverInfo";
constexpr std::int64_t retired_not_found = -32002;

// The results a client may keep for a while, and so carry cache hints.
constexpr std::array<std::string_view, 5> cacheable_methods{"tools/list", "prompts/list", "resources/list",
                                                            "resources/templates/list", "resources/read"};
// What a server that does not stream can offer of its capabilities.
constexpr std::array<std::string_view, 4> carried_capabilities{"tools", "prompts", "resources", "completions"};

// A copy of the object without the members `drop` names, the others in their order. Members are
// never erased in place: erasing moves the last member into the hole.
template <typename Drop>
json::object without(const json::object& object, Drop drop) {
  json::object kept;
  for (const auto& member : object) {
    if (!drop(member.key())) kept[member.key()] = member.value();
  }
  return kept;
}

bool is_reserved(std::string_view key) { return key.starts_with(reserved_meta_prefix); }

// Keeps the listed capabilities and drops two flags from their details:
// {"tools":{"listChanged":true},"logging":{}} becomes {"tools":{}}. Details that are not an object
// are copied as they are, and capabilities that are missing or not an object give an empty object.
json::object capabilities_carried(const json::value* capabilities) {
  json::object carried;
  const json::object* offered = capabilities ? capabilities->if_object() : nullptr;
  if (offered == nullptr) return carried;
  for (const auto& member : *offered) {
    if (std::find(carried_capabilities.begin(), carried_capabilities.end(), member.key()) ==
        carried_capabilities.end()) {
      continue;
    }
    const json::object* details = member.value().if_object();
    carried[member.key()] = details ? json::value(without(*details, [](std::string_view key) {
      return key == "listChanged" || key == "subscribe";
    }))
                                    : member.value();
  }
  return carried;
}

// With no server info it returns before touching the result, so no empty "_meta" is left behind.
// Otherwise a missing or non-object "_meta" becomes an object, a server info already there is
// replaced, and the other keys stay.
void add_server_info(json::object& result, const json::value* server_info) {
  if (server_info == nullptr) return;
  json::value& meta = result["_meta"];
  if (!meta.is_object()) meta = json::object{};
  meta.get_object()[server_info_meta_key] = *server_info;
}

// Overwrites hints the device gave. The text route cannot overwrite, which is why it gives up on a
// result that already has either member.
void add_cache_hints(json::object& result) {
  result["ttlMs"] = 0;
  result["cacheScope"] = "private";
}

bool is_cacheable(std::string_view method) {
  return std::find(cacheable_methods.begin(), cacheable_methods.end(), method) != cacheable_methods.end();
}

// An object's text as written: whether it has members, and the place of its closing brace; nothing
// when it is not an object, or names one of `refused` (a member the document path would replace
// in place, or that it must look at).
struct ObjectText {
  bool has_members = false;
  std::size_t closing_brace = 0;
};
std::optional<ObjectText> object_text(std::string_view text, std::initializer_list<std::string_view> refused) {
  JsonObjectMembers members(text);
  if (!members.is_object()) return std::nullopt;
  // Relies on the text ending exactly at its closing brace, with no white space after it.
  ObjectText object{.has_members = false, .closing_brace = text.size() - 1};
  while (const auto member = members.next()) {
    object.has_members = true;
    for (const std::string_view key : refused) {
      if (key_is(member->key, key)) return std::nullopt;
    }
  }
  return object;
}

// The part must be a view into the same buffer as the whole; for a copy the difference would mean
// nothing.
std::size_t offset_in(std::string_view whole, std::string_view part) {
  return static_cast<std::size_t>(part.data() - whole.data());
}

}  // namespace

json::value request_for_device(json::value message) {
  json::value* params_value = message.is_object() ? message.get_object().if_contains("params") : nullptr;
  json::object* params = params_value ? params_value->if_object() : nullptr;
  json::value* meta = params ? params->if_contains("_meta") : nullptr;
  // A "_meta" that is not an object is passed on untouched.
  if (meta == nullptr || !meta->is_object()) return message;
  json::object kept = without(meta->get_object(), is_reserved);
  // The emptiness test also covers a "_meta" that arrived empty, which is dropped as well. The
  // params are then rebuilt as a full copy before being assigned; from that assignment on, `meta`
  // points at a member that is gone and must not be used.
  if (!kept.empty()) {
    *meta = std::move(kept);
    return message;
  }
  *params = without(*params, [](std::string_view key) { return key == "_meta"; });
  return message;
}

const json::value* server_info_of(const json::object& initialize_result) {
  return initialize_result.if_contains("serverInfo");
}

// An empty object is a valid argument, for a device with no saved answer: the result then has the
// revision, empty capabilities, the result type and the cache hints, but no instructions or
// "_meta".
json::object discover_result(const json::object& initialize_result) {
  json::object result;
  result["supportedVersions"] = json::array{json::string(modern_revision)};
  result["capabilities"] = capabilities_carried(initialize_result.if_contains("capabilities"));
  if (const json::value* instructions = initialize_result.if_contains("instructions");
      instructions != nullptr && instructions->is_string()) {
    result["instructions"] = *instructions;
  }
  result["resultType"] = "complete";
  add_cache_hints(result);
  add_server_info(result, server_info_of(initialize_result));
  return result;
}

// Text with no object under "result" comes back unchanged; nothing is returned when the document
// route has to decide. For "tools/list", {"result":{"tools":[]}} without server info becomes
// {"result":{"tools":[],"resultType":"complete","ttlMs":0,"cacheScope":"private"}}.
std::optional<std::string> reply_text_for_modern_client(std::string_view text, std::string_view method,
                                                        std::string_view server_info) {
  JsonObjectMembers reply(text);
  if (!reply.is_object()) return std::string(text);
  std::optional<std::string_view> result;
  while (const auto member = reply.next()) {
    if (key_is(member->key, "error")) return std::nullopt;
    if (!key_is(member->key, "result")) continue;
    if (result) return std::nullopt;
    result = member->value;
  }
  if (!result) return std::string(text);
  JsonObjectMembers fields(*result);
  if (!fields.is_object()) return std::string(text);
  std::optional<std::string_view> meta;
  bool result_has_members = false;
  while (const auto field = fields.next()) {
    result_has_members = true;
    // Appending a member that is already there would write its key twice, so the document route
    // has to replace it.
    if (key_is(field->key, "resultType") || key_is(field->key, "ttlMs") || key_is(field->key, "cacheScope")) {
      return std::nullopt;
    }
    if (!key_is(field->key, "_meta")) continue;
    if (meta) return std::nullopt;
    meta = field->value;
  }
  // The position of the closing brace of the result. New members go just before it, and the rest
  // of the reply follows from it.
  const std::size_t result_end = offset_in(text, *result) + result->size() - 1;
  std::string shaped;
  shaped.reserve(text.size() + server_info.size() + 128);
  std::size_t copied = 0;
  // Lies inside the result, so it is spliced first and the text is written from front to back.
  // `copied` marks how much of the original is already out, so that the next append goes on from
  // there.
  if (meta && !server_info.empty()) {
    const auto meta_object = object_text(*meta, {server_info_meta_key});
    if (!meta_object) return std::nullopt;
    const std::size_t meta_end = offset_in(text, *meta) + meta_object->closing_brace;
    shaped.append(text.substr(0, meta_end));
    if (meta_object->has_members) shaped.push_back(',');
    shaped.append("\"").append(server_info_meta_key).append("\":").append(server_info);
    copied = meta_end;
  }
  shaped.append(text.substr(copied, result_end - copied));
  // An empty result gets no comma: {} becomes {"resultType":"complete"}, not an object that starts
  // with a comma.
  if (result_has_members) shaped.push_back(',');
  shaped.append(R"("resultType":"complete")");
  if (is_cacheable(method)) shaped.append(R"(,"ttlMs":0,"cacheScope":"private")");
  if (!meta && !server_info.empty()) {
    shaped.append(R"(,"_meta":{")").append(server_info_meta_key).append("\":").append(server_info).push_back('}');
  }
  shaped.append(text.substr(result_end));
  return shaped;
}

json::value reply_for_modern_client(json::value reply, std::string_view method, const json::value* server_info) {
  json::object* answer = reply.if_object();
  if (answer == nullptr) return reply;
  if (json::value* error = answer->if_contains("error"); error != nullptr && error->is_object()) {
    json::value* code = error->get_object().if_contains("code");
    // Only the code changes; the error's message and data stay the device's, and an error gets
    // none of the members a result does.
    if (code != nullptr && code->is_int64() && code->get_int64() == retired_not_found) *code = jsonrpc_invalid_params;
    return reply;
  }
  json::value* result_value = answer->if_contains("result");
  json::object* result = result_value ? result_value->if_object() : nullptr;
  if (result == nullptr) return reply;
  // The text route returns nothing for any result with this member, so such results are judged
  // here. A type that is not a string also differs from "complete", and the device's whole answer
  // is then replaced by an error under the same id.
  if (const json::value* type = result->if_contains("resultType"); type != nullptr && *type != "complete") {
    const json::value* id = answer->if_contains("id");
    return jsonrpc_error(id ? *id : json::value(nullptr), -32603,
                         "Korvane on that computer gave an answer the relay cannot pass on.", "unsupported_answer");
  }
  (*result)["resultType"] = "complete";
  if (is_cacheable(method)) add_cache_hints(*result);
  add_server_info(*result, server_info);
  return reply;
}

}  // namespace korvane
