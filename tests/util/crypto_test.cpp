/*
 * Checks the hashing, hex, comparison, random and base64url helpers, mostly against published
 * vectors, so that a mistake shared by an encoder and its decoder cannot hide.
 */
#include "util/base64url.hpp"
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace korvane {
namespace {

// Only a view: the text must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(Crypto, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(lower_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(lower_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test case 2.
  EXPECT_EQ(lower_hex(hmac_sha256(bytes_of("Jefe"), "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The output size sets the input length: three bytes take exactly six digits. The wrong inputs are
// too short, too long, or six characters with one that is no hex digit, such as a space or a sign.
TEST(Crypto, HexDecodesOnlyExactlyTwoDigitsPerByte) {
  std::array<unsigned char, 3> bytes{};
  ASSERT_TRUE(decode_hex("0aFf7b", bytes));
  EXPECT_EQ(lower_hex(bytes), "0aff7b");
  for (const std::string_view wrong : {"", "0aff7", "0aff7b00", "0aff7g", "0a f7b", "+0aff7"}) {
    EXPECT_FALSE(decode_hex(wrong, bytes)) << wrong;
  }
}

// Repeating and then changing the key would expose key state left over from an earlier call. The
// braced list computes its MACs from left to right, before the loop compares them.
TEST(Crypto, HmacFollowsItsKeyAcrossCalls) {
  // RFC 4231, test cases 2 and 1: each key twice in a row, then back to the first.
  const std::string key_1(20, '\x0b');
  const auto jefe = [] { return lower_hex(hmac_sha256(bytes_of("Jefe"), "what do ya want for nothing?")); };
  const auto case_1 = [&] { return lower_hex(hmac_sha256(bytes_of(key_1), "Hi There")); };
  const std::string jefe_mac = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  const std::string case_1_mac = "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7";
  for (const auto& [mac, expected] : {std::pair{jefe(), jefe_mac}, {jefe(), jefe_mac}, {case_1(), case_1_mac},
                                      {case_1(), case_1_mac}, {jefe(), jefe_mac}}) {
    EXPECT_EQ(mac, expected);
  }
  EXPECT_EQ(lower_hex(hmac_sha256({}, "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEqualComparesWholeStrings) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  // The explicit length keeps the bytes after the NUL, where the two differ; a comparison that
  // stopped at the NUL would call them equal.
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Crypto, RandomBytesAreNotConstant) {
  std::vector<unsigned char> first(32), second(32);
  random_bytes(first);
  random_bytes(second);
  EXPECT_NE(first, second);
}

// The last case reaches both characters in which base64url differs from base64: the bytes fb ff
// split into 62, 63 and, padded with two zero bits, 60, which are '-', '_' and '8'.
TEST(Base64url, Rfc4648VectorsWithoutPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "Zg"},         {"fo", "Zm8"},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(base64url_encode(bytes_of(input)), expected);
}

TEST(Base64url, PkceS256ChallengeOfRfc7636) {
  // The hash covers the verifier's ASCII characters, not the bytes they would decode to.
  const Sha256Digest digest = sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(base64url_encode(digest), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace korvane
