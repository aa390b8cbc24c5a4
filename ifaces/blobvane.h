// Blobvane: the object store that holds templates while Trelliq validates them.
//
// Any PutObject error means the upload failed; DeleteObject errors are only
// worth logging. The Body stream is read during the call and not kept.
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "ifaces/call.h"
#include "platform/error.h"

namespace ifaces {

struct PutObjectInput {
  std::string Bucket;
  std::string Key;
  std::shared_ptr<std::istream> Body;
  std::optional<std::chrono::system_clock::time_point> Expires;
};

struct PutObjectOutput {
  std::optional<std::string> ETag;
};

struct DeleteObjectInput {
  std::string Bucket;
  std::string Key;
};

struct DeleteObjectOutput {};

class BlobvaneClient {
 public:
  virtual ~BlobvaneClient() = default;
  virtual platform::Result<PutObjectOutput> PutObject(const Context& ctx,
                                                      const PutObjectInput& input,
                                                      const CallOptionList& options = {}) = 0;
  virtual platform::Result<DeleteObjectOutput> DeleteObject(
      const Context& ctx, const DeleteObjectInput& input, const CallOptionList& options = {}) = 0;
};

}  // namespace ifaces
