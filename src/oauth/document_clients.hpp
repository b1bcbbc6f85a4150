#pragma once

#include "live/relay_state.hpp"
#include "util/result.hpp"

#include <string>

namespace korvane {

// Why a client known by its metadata document cannot go on.
struct DocumentRefusal {
  std::string reason;  // a sentence part: "its server could not be reached"
  bool passing = false;  // the same request may well work shortly
};

// The client that the metadata document at `url` describes: from the cache while it is fresh,
// else read again. Only good documents are kept; a refusal for a passing reason falls back to the
// good copy last read, while it stands in; any other refusal forgets it.
http::net::awaitable<Result<ClientInfo, DocumentRefusal>> document_client(std::shared_ptr<const RelayState> state,
                                                                           std::string url);

}  // namespace korvane
