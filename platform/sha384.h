// Streaming SHA-384 over OpenSSL's EVP interface.
//
// Data is fed in pieces, so a file of any size can be hashed without being
// held in memory. A Sha384 object is not safe for concurrent use; separate
// objects may be used on separate threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

class Sha384 {
 public:
  Sha384();
  ~Sha384();
  Sha384(const Sha384&) = delete;
  Sha384& operator=(const Sha384&) = delete;

  void Update(const void* data, std::size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The digest of everything fed so far, as 96 lower-case hexadecimal digits.
  // The object must not be fed again afterwards.
  std::string HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// The digest of `data` as 96 lower-case hexadecimal digits.
std::string Sha384Hex(std::string_view data);

}  // namespace platform
