/*
 * Checks Sha384Hex against the well-known digests of the empty string and "abc". Also checks that
 * feeding the same data in 333-byte pieces, with a shorter last piece since 100000 is not a
 * multiple of 333, yields the one-shot digest.
 */
#include "platform/sha384.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Sha384Test, KnownDigests) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
           "274edebfe76f65fbd51ad2f14898b95b"},
      {"abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
              "8086072ba1e7cc2358baeca134c825a7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha384Hex(c.input), c.want) << "input: " << c.input;
  }
}

TEST(Sha384Test, PiecesGiveTheSameDigestAsTheWhole) {
  std::string data(100000, 'x');
  // Fills varied byte values; i * 7 wraps modulo the char range.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Sha384 h;
  for (std::size_t i = 0; i < data.size(); i += 333) h.Update(std::string_view(data).substr(i, 333));
  EXPECT_EQ(h.HexDigest(), Sha384Hex(data));
}

}  // namespace
}  // namespace platform
