/*
 * Resolves a client_id that is a URL into client details by checking the URL, trying the cache,
 * then fetching. The cache holds document bodies, not parsed clients, so a cached copy goes
 * through read_client_document again at each use.
 */
#include "oauth/document_clients.hpp"

#include "oauth/client_document.hpp"

namespace korvane {

http::net::awaitable<Result<ClientInfo, DocumentRefusal>> document_client(std::shared_ptr<const RelayState> state,
                                                                           std::string url) {
  if (auto fault = document_client_id_fault(url, state->base_url)) {
    co_return DocumentRefusal{"its client_id cannot name a metadata document: " + *fault, false};
  }
  const auto cached = state->client_documents->find(url, state->clock->now());
  // A fresh copy that no longer parses falls through to a new fetch.
  if (cached && state->clock->now() < cached->fresh_until) {
    auto client = read_client_document(cached->body, url);
    if (client.ok()) co_return std::move(client).value();
  }

  auto fetched = co_await state->metadata_fetcher->fetch(url);
  if (!fetched.ok()) {
    const bool passing = http::is_passing(fetched.error());
    if (passing && cached) {
      auto client = read_client_document(cached->body, url);
      if (client.ok()) co_return std::move(client).value();
    }
    if (!passing) state->client_documents->forget(url);
    const std::string why(http::describe(fetched.error()));
    co_return DocumentRefusal{"its metadata document could not be read: " + why, passing};
  }
  auto client = read_client_document(fetched.value().body, url);
  if (!client.ok()) {
    state->client_documents->forget(url);
    co_return DocumentRefusal{"its metadata document cannot be used: " + client.error(), false};
  }
  // The clock is read again because the fetch may have suspended for a while; freshness counts
  // from the arrival of the document.
  const Instant now = state->clock->now();
  const Instant fresh_until = now + document_lifetime(fetched.value().cache_control);
  // The body is moved into the cache here, so it must be parsed before this point.
  state->client_documents->keep(
      url, http::CachedDocument{std::move(fetched.value().body), fresh_until, fresh_until + document_stand_in}, now);
  co_return std::move(client).value();
}

}  // namespace korvane
