#pragma once

// A 128-bit digest of byte strings, to tell contents apart: two different
// inputs give the same digest by accident with odds near 2^-128. It is not
// a cryptographic hash (someone who wants a collision can make one); use it
// only where whoever could forge one could as well change what it describes.

#include <cstdint>
#include <string>
#include <string_view>

namespace lumo {

class Digest {
 public:
  // Adds one piece; pieces are kept apart, so ("ab", "c") and ("a", "bc") differ.
  void add(std::string_view bytes);
  void add(std::uint64_t value);

  // The digest so far as 32 lower-case hexadecimal digits.
  std::string hex() const;

 private:
  std::uint64_t a_ = 0x243f6a8885a308d3ull;
  std::uint64_t b_ = 0x13198a2e03707344ull;
};

}  // namespace lumo
