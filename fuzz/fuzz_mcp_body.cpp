// Bytes as the body of POST /mcp from a signed-in client whose device is offline: the whole
// pipeline, from size and shape checks to the offline answers.
#include "mcp/pipeline.hpp"
#include "mcp/sessions.hpp"
#include "run_handler.hpp"
#include "support/await.hpp"
#include "util/base64url.hpp"
#include "util/crypto.hpp"
#include "util/ulid.hpp"

#include <cstddef>
#include <cstdint>

using namespace korvane;

namespace {

struct SignedIn {
  RelayState state = memory("https://relay.example");
  std::string token;
  std::string session;

  SignedIn() {
    const std::string client = "client", redirect = "http://127.0.0.1/cb";
    const std::string challenge = base64url_encode(sha256("verifier"));
    Backend& records = *state.backend;
    const Instant now = state.clock->now();
    const auto pairing =
        testing::await(records.create_pairing(DeviceIdent{"device", "device", "Your computer"}, now));
    const auto code = testing::await(records.authorize(CodeRequest{pairing, client, redirect, challenge}, now));
    token = std::string(access_token_prefix) + new_ulid();
    const std::string connection = new_ulid();
    testing::await(records.exchange_code(
        CodeExchange{*code, client, redirect, challenge, sha256(token), connection}, now));
    session = new_session_id(*state.session_key, connection, "offline");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SignedIn client;
  http::Request request{http::Verb::post, "/mcp", 11};
  request.set(http::bhttp::field::authorization, "Bearer " + client.token);
  request.set("Mcp-Session-Id", client.session);
  request.body().assign(reinterpret_cast<const char*>(data), size);
  fuzzing::run_to_completion(handle_post(std::make_shared<const RelayState>(client.state), std::move(request)));
  // Keeps the rate windows from turning every later input away.
  client.state.clock->advance(std::chrono::seconds(61));
  return 0;
}
