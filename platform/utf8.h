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
