// UTF-8 decoding, strict as the Unicode standard asks: overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences are invalid,
// and an invalid sequence counts as its first byte alone, so that a caller
// always moves on. The functions keep no state and may be called from any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The range of every continuation byte but a sequence's second.
inline constexpr unsigned char kContinuationLo = 0x80;
inline constexpr unsigned char kContinuationHi = 0xBF;

// What the first byte of a sequence fixes: how many bytes the sequence takes
// and the range its second byte must be in (the range that rules out
// overlong forms, surrogates and code points above U+10FFFF). An ASCII byte
// is a sequence of one.
struct Lead {
  std::size_t size;
  unsigned char lo;
  unsigned char hi;
};

// None for a byte that starts no valid sequence: a continuation byte, 0xC0,
// 0xC1 and 0xF5 to 0xFF. For checks that see one byte at a time.
std::optional<Lead> LeadOf(unsigned char b);

struct Decoded {
  char32_t rune;
  std::size_t size;
};

// Decodes the sequence at the start of s. An invalid sequence gives
// {U+FFFD, 1}; an empty s gives {U+FFFD, 0}.
Decoded Decode(std::string_view s);

// False for the {U+FFFD, 1} of an invalid sequence (a U+FFFD written in the
// text takes three bytes).
inline bool IsValid(Decoded d) { return d.rune != kReplacement || d.size != 1; }

// The offset of the first byte that does not start a valid sequence, or none.
std::optional<std::size_t> FirstInvalid(std::string_view s);

}  // namespace platform::utf8
