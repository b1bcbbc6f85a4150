/*
 * Fetches a small document over https from a host that may be chosen by someone else, within
 * limits on time, size and simultaneous fetches. MetadataFetcher::fetch parses the URL, takes a
 * place for its host, resolves and checks the addresses, and hands exactly those addresses to
 * fetch_from for one TLS exchange. FetcherShared holds the TLS context and the counters, and a
 * FetchPlace gives the place back when the fetch ends. Problems on the way come back as a
 * FetchFailure, which is_passing and describe interpret.
 */
#include "http/metadata_fetcher.hpp"

#include "http/https_url.hpp"
#include "http/public_address.hpp"
#include "util/keyed_hash.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <mutex>
#include <vector>

namespace korvane::http {

// What every copy of a fetcher shares: the TLS context and the count of fetches under way.
class FetcherShared {
 public:
  FetcherShared(FetcherSettings settings, net::ssl::context tls)
      : settings_(std::move(settings)), tls_(std::move(tls)) {}

  const FetcherSettings& settings() const { return settings_; }
  net::ssl::context& tls() { return tls_; }

  // Takes a place for a fetch from the host, when one is free.
  bool enter(const std::string& host) {
    std::lock_guard lock(mutex_);
    // Looking up the host creates an entry with count 0 when there is none. A refused fetch must
    // erase such an entry, or the map would keep hosts with no fetch under way.
    auto& to_host = per_host_[host];
    if (in_all_ >= settings_.limits.in_all || to_host >= settings_.limits.per_host) {
      if (to_host == 0) per_host_.erase(host);
      return false;
    }
    ++to_host;
    ++in_all_;
    return true;
  }

  // Must be called once for each enter() that returned true, with the same host. The host's entry
  // goes with its last fetch.
  void leave(const std::string& host) {
    std::lock_guard lock(mutex_);
    --in_all_;
    if (const auto found = per_host_.find(host); found != per_host_.end() && --found->second == 0) {
      per_host_.erase(found);
    }
  }

 private:
  const FetcherSettings settings_;
  net::ssl::context tls_;
  // Guards the two counters below. settings_ is const and is read without it.
  std::mutex mutex_;
  std::size_t in_all_ = 0;
  KeyedMap<std::string, std::size_t> per_host_;
};

namespace {

using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Fetched = Result<FetchedDocument, FetchFailure>;

// Holds a fetch's place for as long as the fetch runs.
class FetchPlace {
 public:
  // Relies on the members being declared in this order: enter() needs shared_ and host_ already in
  // place.
  FetchPlace(std::shared_ptr<FetcherShared> shared, std::string host)
      : shared_(std::move(shared)), host_(std::move(host)), held_(shared_->enter(host_)) {}
  // Gives a place back only if one was taken; otherwise a refused fetch would lower the counts of
  // others.
  ~FetchPlace() {
    if (held_) shared_->leave(host_);
  }
  // A copy would give the same place back twice.
  FetchPlace(const FetchPlace&) = delete;
  FetchPlace& operator=(const FetchPlace&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<FetcherShared> shared_;
  std::string host_;
  bool held_;
};

FetchFailure connection_failure(const boost::system::error_code& error) {
  return error == beast::error::timeout ? FetchFailure::timed_out : FetchFailure::unreachable;
}

// Called for statuses other than 200: 302 gives redirected, 503 server_error, and 404 or 204
// not_ok.
FetchFailure status_failure(unsigned status) {
  if (status >= 300 && status < 400) return FetchFailure::redirected;
  if (status >= 500 && status < 600) return FetchFailure::server_error;
  return FetchFailure::not_ok;
}

// Exceeding the parser's header or body limit is told apart from a broken connection, because only
// the latter may pass with time.
FetchFailure read_failure(const boost::system::error_code& error) {
  if (error == bhttp::error::body_limit || error == bhttp::error::header_limit ||
      error == bhttp::error::buffer_overflow) {
    return FetchFailure::too_large;
  }
  return error == beast::error::timeout ? FetchFailure::timed_out : FetchFailure::unreachable;
}

// The addresses the name gives, when every one may be reached.
net::awaitable<Result<std::vector<tcp::endpoint>, FetchFailure>> checked_addresses(HttpsUrl url,
                                                                                 bool allow_loopback) {
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [error, results] = co_await resolver.async_resolve(url.host, url.port, as_result);
  if (error || results.empty()) co_return FetchFailure::unreachable;
  std::vector<tcp::endpoint> endpoints;
  // A single address that is not allowed refuses the whole name, even if others are public. The
  // caller connects to this list without looking the name up again, so the addresses checked are
  // the addresses used.
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (!is_public_address(address) && !(allow_loopback && is_loopback_address(address))) {
      co_return FetchFailure::special_address;
    }
    endpoints.push_back(entry.endpoint());
  }
  co_return endpoints;
}

net::awaitable<Fetched> fetch_from(std::shared_ptr<FetcherShared> shared, HttpsUrl url,
                                   std::vector<tcp::endpoint> endpoints, Clock::time_point deadline) {
  // The reference stays valid because the coroutine holds its own shared pointer.
  const FetchLimits& limits = shared->settings().limits;
  beast::ssl_stream<beast::tcp_stream> stream(co_await net::this_coro::executor, shared->tls());
  // The TLS server name extension carries host names only, so the host is test-parsed as an
  // address and the extension is set only when that fails.
  boost::system::error_code not_an_address;
  net::ip::make_address(url.host, not_an_address);
  if (not_an_address) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
  stream.set_verify_mode(net::ssl::verify_peer);
  // The connection is made to bare addresses, so the name to match against the certificate has to
  // be given here.
  stream.set_verify_callback(net::ssl::host_name_verification(url.host));

  auto& socket = beast::get_lowest_layer(stream);
  // An absolute deadline on the lowest layer covers connecting, the handshake, writing and reading
  // together; the steps do not each get a fresh allowance.
  socket.expires_at(deadline);
  if (auto [error, reached] = co_await socket.async_connect(endpoints, as_result); error) {
    co_return connection_failure(error);
  }
  // A handshake error other than a timeout is reported as certificate, which is_passing does not
  // count as passing.
  if (auto [error] = co_await stream.async_handshake(net::ssl::stream_base::client, as_result); error) {
    co_return error == beast::error::timeout ? FetchFailure::timed_out : FetchFailure::certificate;
  }
  bhttp::request<bhttp::empty_body> request{Verb::get, url.target, 11};
  // HttpsUrl keeps an IPv6 host without brackets, but the Host field needs them: "::1" with port
  // 8443 becomes "[::1]:8443". The default port is left out.
  const std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
  request.set(bhttp::field::host, url.port == "443" ? host : host + ":" + url.port);
  request.set(bhttp::field::accept, "application/json");
  request.set(bhttp::field::user_agent, "Korvane-relay");
  request.set(bhttp::field::connection, "close");
  if (auto [error, written] = co_await bhttp::async_write(stream, request, as_result); error) {
    co_return connection_failure(error);
  }

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  // Reading the header alone first lets a status other than 200 be refused without reading the
  // body.
  if (auto [error, read] = co_await bhttp::async_read_header(stream, buffer, parser, as_result); error) {
    co_return read_failure(error);
  }
  if (parser.get().result_int() != 200) co_return status_failure(parser.get().result_int());
  // Continues with the same buffer and parser, which may already hold the first bytes of the body.
  if (auto [error, read] = co_await bhttp::async_read(stream, buffer, parser, as_result); error) {
    co_return read_failure(error);
  }
  beast::close_socket(socket);
  auto response = parser.release();
  // Without a Cache-Control field the second part is an empty string.
  co_return FetchedDocument{std::move(response.body()), std::string(response[bhttp::field::cache_control])};
}

}  // namespace

// True for failures that may be gone on a later attempt. A new enumerator counts as lasting until
// it is listed here.
bool is_passing(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::busy:
    case FetchFailure::unreachable:
    case FetchFailure::timed_out:
    case FetchFailure::server_error: return true;
    default: return false;
  }
}

// Each text is a clause about the document, meant to follow the caller's own words. The switch has
// no default, so compilers can warn when an enumerator is left out; the last return covers values
// outside the enumeration.
std::string_view describe(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::not_https_url: return "it is not a plain https URL";
    case FetchFailure::special_address: return "its host leads to an address that is not public";
    case FetchFailure::certificate: return "its server's certificate was not accepted";
    case FetchFailure::redirected: return "its server answered with a redirect, which is not followed";
    case FetchFailure::not_ok: return "its server did not answer 200";
    case FetchFailure::too_large: return "the document is larger than 5 KB";
    case FetchFailure::busy: return "too many documents are being read at once";
    case FetchFailure::unreachable: return "its server could not be reached";
    case FetchFailure::timed_out: return "its server took too long to answer";
    case FetchFailure::server_error: return "its server had an error";
  }
  return "it could not be read";
}

Result<std::shared_ptr<MetadataFetcher>, std::string> MetadataFetcher::make(FetcherSettings settings) {
  net::ssl::context tls(net::ssl::context::tls_client);
  boost::system::error_code error;
  tls.set_default_verify_paths(error);
  if (error) return "the system's certificate authorities cannot be used: " + error.message();
  // The file's authorities are added to the system's and do not replace them. If either load
  // fails, no fetcher is made.
  if (settings.ca_file) {
    tls.load_verify_file(*settings.ca_file, error);
    if (error) return "cannot read certificate authorities from " + *settings.ca_file + ": " + error.message();
  }
  return std::make_shared<MetadataFetcher>(std::make_shared<FetcherShared>(std::move(settings), std::move(tls)));
}

net::awaitable<Result<FetchedDocument, FetchFailure>> MetadataFetcher::fetch(std::string url) {
  auto parsed = parse_https_url(url);
  if (!parsed) co_return FetchFailure::not_https_url;
  // Taken before the lookup, so that lookups count towards the limits as well. The host is already
  // lower-cased, so spellings that differ only in case share one count.
  const FetchPlace place(shared_, parsed->host);
  if (!place.held()) co_return FetchFailure::busy;
  const auto deadline = Clock::now() + shared_->settings().limits.time_limit;
  auto endpoints = co_await checked_addresses(*parsed, shared_->settings().allow_loopback);
  if (!endpoints.ok()) co_return endpoints.error();
  // The lookup is not cut short by the deadline, so the time is checked again before connecting.
  if (Clock::now() >= deadline) co_return FetchFailure::timed_out;
  // Awaiting here, rather than handing the awaitable back, keeps the place held until the exchange
  // is over.
  co_return co_await fetch_from(shared_, std::move(*parsed), std::move(endpoints).value(), deadline);
}

}  // namespace korvane::http
