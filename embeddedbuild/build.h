// The content builder's one entry point.
//
// Build reads and checks a content repository and, unless a blocking problem
// was found, writes its pages, a copy of its static folder and manifest.json
// into the build folder. Content problems are entries in the result's Logs;
// the returned error is reserved for missing folders and failed file or
// configuration operations. The result is returned in every case.
// Build may be called from any thread, but calls must not overlap on one
// build folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/error.h"

namespace buildcommon {
class BuildResult;
}
namespace ifaces {
class GrantscopeClient;
class IAMClient;
class TrelliqClient;
class BlobvaneClient;
}  // namespace ifaces

namespace embeddedbuild {

class BuildRecord;

struct BuildInput {
  std::string SourceRepoPath;
  std::string DestinationBuildPath;
  std::string ContentID;
  std::string BuildBucketName;
  std::shared_ptr<ifaces::GrantscopeClient> GrantscopeClient;
  std::shared_ptr<ifaces::IAMClient> IAMClient;
  std::shared_ptr<ifaces::TrelliqClient> TrelliqClient;
  std::shared_ptr<ifaces::BlobvaneClient> BlobvaneClient;
  bool SkipZVSChecks = false;
  std::int64_t ContentSpecMaxSizeBytes = 0;
  // Once a stop is asked for here, the build ends at its next file with
  // "build stopped" and writes nothing more into the build folder (an
  // ending process removes that folder meanwhile). Without a stop source,
  // the build runs to its end.
  std::stop_token Stop;
  // A rebuild into the folder of the build before it (build_record.h): that
  // build's record, and which of the sources it names are unchanged since
  // it read them. The build keeps what is unchanged and ends with the folder
  // as a build into an empty folder would leave it. Without a record the
  // folder must be empty.
  std::shared_ptr<const BuildRecord> Earlier;
  std::function<bool(const std::string& source)> Unchanged;
};

// What Build gives back: the result (never null) and, beside it, an error.
struct BuildOutput {
  std::shared_ptr<buildcommon::BuildResult> result;
  platform::Error error;
  // What the build left in the build folder (never null), for the next build
  // into it; not to be reused after an error.
  std::shared_ptr<BuildRecord> record;
};

BuildOutput Build(BuildInput input);

// Fills the builder's fixed tables (the locale tables and the page and folder
// name patterns). Called once at start-up, before any build; the tables are
// only read afterwards.
void InitTables();

}  // namespace embeddedbuild
