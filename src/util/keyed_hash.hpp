#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

std::uint64_t siphash24(const std::array<std::uint64_t, 2>& key, std::span<const unsigned char> data);

// The hasher of every map whose keys may come from outside. Each map draws its own random
// key when it is made, so a caller that chooses keys cannot aim for collisions.
class KeyedHash {
 public:
  using is_transparent = void;
  using is_avalanching = void;  // the map takes its bits as they are, without mixing them again

  KeyedHash();

  std::size_t operator()(std::string_view key) const;
  template <std::size_t N>
  std::size_t operator()(const std::array<unsigned char, N>& key) const {
    return static_cast<std::size_t>(siphash24(key_, key));
  }

 private:
  std::array<std::uint64_t, 2> key_;
};

// A map whose keys may be chosen from outside: hashed with its own random key. Its entries sit in
// one open-addressed table, so a lookup touches a cache line or two instead of a chain of nodes;
// inserting may move them, so nothing keeps a reference to an entry across an insert.
template <typename Key, typename Value>
using KeyedMap = boost::unordered_flat_map<Key, Value, KeyedHash, std::equal_to<>>;

}  // namespace korvane
