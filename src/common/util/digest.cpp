#include "common/util/digest.hpp"

#include <cstring>

namespace lumo {
namespace {

constexpr std::uint64_t kOne = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kTwo = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t kThree = 0x165667b19e3779f9ull;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Every input bit reaches every output bit.
std::uint64_t mixed(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

void Digest::add(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint64_t word = 0;
    const std::size_t n = bytes.size() - at < 8 ? bytes.size() - at : 8;
    std::memcpy(&word, bytes.data() + at, n);
    at += n;
    a_ = rotl(a_ ^ (word * kOne), 31) * kTwo;
    b_ = rotl(b_ + (word * kThree), 29) * kOne ^ a_;
  }
  add(static_cast<std::uint64_t>(bytes.size()));
}

void Digest::add(std::uint64_t value) {
  a_ = mixed(a_ ^ value) + kThree;
  b_ = mixed(b_ + rotl(value, 17)) ^ a_;
}

std::string Digest::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint64_t part : {mixed(a_ ^ rotl(b_, 32)), mixed(b_ + a_ * kTwo)}) {
    for (int shift = 60; shift >= 0; shift -= 4) text += kDigits[(part >> shift) & 0xf];
  }
  return text;
}

}  // namespace lumo
