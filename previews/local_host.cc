// Whether a request's Host names this machine.
#include "previews/local_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <string>

namespace previews {

bool isLocalHost(std::string_view host) {
  if (host.empty()) return true;  // HTTP/1.0 clients may name none
  std::string name(host);
  // A bracketed IPv6 literal may be followed only by a colon and digits ("[::1]:8080" passes,
  // "[::1]x" fails), and the text inside the brackets must parse as IPv6.
  if (name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string::npos) return false;
    std::string rest = name.substr(close + 1);
    if (!rest.empty() &&
        (rest.front() != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
      return false;
    }
    in6_addr a6{};
    return ::inet_pton(AF_INET6, name.substr(1, close - 1).c_str(), &a6) == 1;
  }
  // Outside brackets a port is cut at the last colon, which only digits may follow; "::1" thus
  // becomes ":" and fails.
  if (auto colon = name.rfind(':'); colon != std::string::npos) {
    if (name.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    name.resize(colon);
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, name.c_str(), &a4) == 1) return true;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  // More than ten characters keeps at least one before ".localhost", so ".localhost" alone fails.
  return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
}

}  // namespace previews
