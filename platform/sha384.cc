#include "platform/sha384.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace platform {

struct Sha384::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha384::Sha384() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  // Without a context or the digest there is nothing sensible to hash with;
  // this only happens when memory is exhausted.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha384(), nullptr) != 1) {
    std::abort();
  }
}

Sha384::~Sha384() = default;

void Sha384::Update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(ctx_->md, data, size);
}

std::string Sha384::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_->md, digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string Sha384Hex(std::string_view data) {
  Sha384 h;
  h.Update(data);
  return h.HexDigest();
}

}  // namespace platform
