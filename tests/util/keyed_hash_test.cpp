#include "util/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

TEST(SipHash, ReferenceVectorsOfItsAuthors) {
  // Key 00 01 … 0f; message 00 01 … (n - 1).
  const std::array<std::uint64_t, 2> key{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
  const std::uint64_t expected[] = {
      0x726FDB47DD0E0E31ull, 0x74F839C593DC67FDull, 0x0D6C8009D9A94F5Aull, 0x85676696D7FB7E2Dull,
      0xCF2794E0277187B7ull, 0x18765564CD99A68Dull, 0xCBC9466E58FEE3CEull, 0xAB0200F58B01D137ull,
      0x93F5F5799A932462ull, 0x9E0082DF0BA9E4B0ull, 0x7A5DBBC594DDB9F3ull, 0xF4B32F46226BADA7ull,
      0x751E8FBC860EE5FBull, 0x14EA5627C0843D90ull, 0xF723CA908E7AF2EEull, 0xA129CA6149BE45E5ull,
  };
  std::vector<unsigned char> message;
  for (std::size_t length = 0; length < std::size(expected); ++length) {
    EXPECT_EQ(siphash24(key, message), expected[length]) << "length " << length;
    message.push_back(static_cast<unsigned char>(length));
  }
}

TEST(KeyedHash, EachHasherHasItsOwnKey) {
  const KeyedHash first, second;
  EXPECT_EQ(first("device-1"), first(std::string("device-1")));
  // Two random 128-bit keys giving the same 64-bit hash for all of these is not going to happen.
  int same = 0;
  for (const char* text : {"a", "b", "device-1", ""}) same += first(text) == second(text);
  EXPECT_LT(same, 4);
}

}  // namespace
}  // namespace korvane
