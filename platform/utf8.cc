#include "platform/utf8.h"

namespace platform::utf8 {
namespace {

bool IsContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

}  // namespace

Decoded Decode(std::string_view s) {
  constexpr Decoded kBad{kReplacement, 1};
  if (s.empty()) return {kReplacement, 0};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() < 2 || !IsContinuation(b(1))) return kBad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  // The second byte's range rules out overlong forms, surrogates and code
  // points above U+10FFFF.
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 3 || !IsContinuation(b(1), lo, hi) || !IsContinuation(b(2))) return kBad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || !IsContinuation(b(1), lo, hi) || !IsContinuation(b(2)) ||
        !IsContinuation(b(3))) {
      return kBad;
    }
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                  ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4};
  }
  return kBad;
}

std::optional<std::size_t> FirstInvalid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = Decode(s.substr(i));
    if (!IsValid(d)) return i;
    i += d.size;
  }
  return std::nullopt;
}

}  // namespace platform::utf8
