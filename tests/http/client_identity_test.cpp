/*
 * Checks how a client is identified from its request and how that identity is shortened for keys
 * and logs. client_address picks an address out of the forwarding headers, canonical_address
 * brings its spellings together, and address_key hashes the result to a fixed length. host_for_log
 * separately reduces a URI to a short host or scheme.
 */
#include "http/client_identity.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ClientAddress, ForwardingHeadersDecide) {
  // A usable CF-Connecting-IP wins; one with bytes outside plain printable text is passed over for
  // X-Forwarded-For, whose last entry counts. An empty value is still an answer, unlike a missing
  // header, which gives "unknown".
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view address;
  } cases[] = {
      {{}, "unknown"},
      {{{"X-Forwarded-For", "a, b, c"}}, "c"},
      {{{"X-Forwarded-For", " 203.0.113.9 "}}, "203.0.113.9"},
      {{{"X-Forwarded-For", "a,"}}, ""},
      {{{"X-Forwarded-For", "a, \xC3\xA9"}}, "unknown"},
      {{{"X-Forwarded-For", "a, b"}, {"CF-Connecting-IP", " 198.51.100.7\t"}}, "198.51.100.7"},
      {{{"X-Forwarded-For", "a, b"}, {"CF-Connecting-IP", "198.51.100.7\x7f"}}, "b"},
      {{{"X-Forwarded-For", "a, b"}, {"CF-Connecting-IP", "\xFF"}}, "b"},
      {{{"CF-Connecting-IP", "\xFF"}}, "unknown"},
      {{{"CF-Connecting-IP", ""}}, ""},
      {{{"X-Forwarded-For", "first"}, {"X-Forwarded-For", "second"}}, "first"},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields headers;
    // insert keeps both X-Forwarded-For fields of the last case; set would replace the first with
    // the second.
    for (const auto& [name, value] : c.headers) headers.insert(name, value);
    EXPECT_EQ(client_address(headers), c.address);
  }
}

TEST(CanonicalAddress, EverySpellingOfOneAddressIsOne) {
  // An IPv4 address mapped into IPv6 becomes plain IPv4: in c000:0201 the bytes c0, 00, 02, 01
  // read 192.0.2.1. Text that is not a bare address, such as one with a port, is returned
  // unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0000::0001", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"192.0.2.1", "192.0.2.1"},
      {"unknown", "unknown"},
      {"192.0.2.1:443", "192.0.2.1:443"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"", ""},
  };
  for (const auto& [address, canonical] : cases) EXPECT_EQ(canonical_address(address), canonical) << address;
  // The key is taken after canonicalization, so two spellings of one address share a key.
  EXPECT_EQ(address_key("2001:0DB8::0:1"), address_key("2001:db8::1"));
}

TEST(AddressKey, IsTwentyFourHexCharactersOfTheDigest) {
  // SHA-256("abc") begins ba7816bf8f01cfea414140de.
  EXPECT_EQ(address_key("abc"), "ba7816bf8f01cfea414140de");
  // 24 hex characters are the first 12 bytes of the digest, whatever the length of the input.
  EXPECT_EQ(address_key("").size(), 24u);
  EXPECT_NE(address_key("198.51.100.7"), address_key("198.51.100.8"));
}

TEST(HostForLog, ShortSafeHostText) {
  // For https the host is given in lower case without user, port or path; for another scheme the
  // scheme alone is given.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:pw@App.Example.COM:8443/cb?x=1", "app.example.com"},
      {"https://example.com", "example.com"},
      {"http://example.com/cb", "http"},
      {"https://", "(unparseable)"},
      {"https://ex\xC3\xA9mple.com/", "exmple.com"},
      {"https://a.example\\@evil.example/", "a.example"},
      {"https://evil.example#@a.example/", "evil.example"},
      {"myapp://cb", "myapp"},
  };
  for (const auto& [uri, host] : cases) EXPECT_EQ(host_for_log(uri), host) << uri;
  // Host text is cut at 100 characters.
  EXPECT_EQ(host_for_log("https://" + std::string(150, 'a')), std::string(100, 'a'));
}

}  // namespace
}  // namespace korvane
