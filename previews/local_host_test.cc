/*
 * Checks isLocalHost against a table of Host values and their expected answers: the empty Host,
 * letter case and a trailing dot, ports on names and addresses, bracketed IPv6 literals, and
 * lookalike names that must be refused.
 */
#include "previews/local_host.h"

#include <gtest/gtest.h>

#include <string_view>

namespace previews {
namespace {

TEST(IsLocalHostTest, Table) {
  const struct {
    std::string_view host;
    bool local;
  } kCases[] = {
      {"", true},
      {"localhost", true},
      {"LocalHost", true},
      {"localhost:8080", true},
      {"localhost.", true},
      {"app.localhost", true},
      {"a.b.localhost:1", true},
      {".localhost", false},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"10.1.2.3", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[::1]:80a", false},
      {"[::1]x", false},
      {"[::1", false},
      {"[localhost]", false},
      {"::1", false},
      {"localhost:80x", false},
      {"example.com", false},
      {"preview.example:8080", false},
  };
  // The failure message quotes the host, so a failing row is found at once.
  for (const auto& c : kCases) {
    EXPECT_EQ(isLocalHost(c.host), c.local) << "host: \"" << c.host << "\"";
  }
}

}  // namespace
}  // namespace previews
