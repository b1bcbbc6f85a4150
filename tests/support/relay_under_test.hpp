#pragma once

#include "app/routes.hpp"
#include "live/relay_state.hpp"
#include "support/test_server.hpp"

namespace korvane::testing {

// The relay's router served on a free port over the given state, shared as the relay shares it.
// Device links live in the state but belong to the server's runtime, so they are dropped before
// the runtime goes.
struct RelayUnderTest {
  explicit RelayUnderTest(RelayState relay_state)
      : shared(std::make_shared<RelayState>(std::move(relay_state))), state(*shared), server(build_router(shared)) {}

  ~RelayUnderTest() {
    server.stop();
    state.live->links.take_all();
  }

  std::shared_ptr<RelayState> shared;
  RelayState& state;
  TestServer server;
};

}  // namespace korvane::testing
