/*
 * Decodes UTF-8 one sequence at a time: LeadOf reads what the first byte fixes, Decode checks the
 * remaining bytes and builds the code point, and FirstInvalid walks a string with Decode.
 */
#include "platform/utf8.h"

namespace platform::utf8 {

std::optional<Lead> LeadOf(unsigned char b) {
  if (b < 0x80) return Lead{1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return Lead{2, kContinuationLo, kContinuationHi};
  if (b >= 0xE0 && b <= 0xEF) {
    return Lead{3, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : kContinuationLo),
                static_cast<unsigned char>(b == 0xED ? 0x9F : kContinuationHi)};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    return Lead{4, static_cast<unsigned char>(b == 0xF0 ? 0x90 : kContinuationLo),
                static_cast<unsigned char>(b == 0xF4 ? 0x8F : kContinuationHi)};
  }
  return std::nullopt;
}

Decoded Decode(std::string_view s) {
  constexpr Decoded kBad{kReplacement, 1};
  if (s.empty()) return {kReplacement, 0};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::optional<Lead> lead = LeadOf(b(0));
  // The length is checked first, so the loops below never read past the end of s.
  if (!lead || s.size() < lead->size) return kBad;
  if (lead->size == 1) return {b(0), 1};
  if (b(1) < lead->lo || b(1) > lead->hi) return kBad;
  for (std::size_t i = 2; i < lead->size; ++i) {
    if (b(i) < kContinuationLo || b(i) > kContinuationHi) return kBad;
  }
  // The first byte keeps 7 - size bits of the code point, every later byte 6.
  char32_t rune = b(0) & (0x7F >> lead->size);
  // For the bytes C3 A9, the first byte keeps 0xC3 & 0x1F = 0x03, and this step gives (0x03 << 6)
  // | (0xA9 & 0x3F) = 0xE9.
  for (std::size_t i = 1; i < lead->size; ++i) rune = (rune << 6) | (b(i) & 0x3F);
  return {rune, lead->size};
}

std::optional<std::size_t> FirstInvalid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Decode gives a size of at least 1 for a non-empty view, so each pass moves forward.
    const Decoded d = Decode(s.substr(i));
    if (!IsValid(d)) return i;
    i += d.size;
  }
  return std::nullopt;
}

}  // namespace platform::utf8
