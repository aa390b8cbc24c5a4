/*
 * Joins a piece's results into the build's result as if the pieces had run one after another.
 */
#include "embeddedbuild/task_output.h"

#include <utility>

namespace embeddedbuild {

void appendEntries(buildcommon::BuildResult& to, const buildcommon::BuildResult& from) {
  for (const buildcommon::BuildResultLog& l : from.Logs) {
    if (l.Severity == buildcommon::kBuildResultLogSeverityError) {
      to.LogError(l.Code, l.Error);
    } else if (l.Severity == buildcommon::kBuildResultLogSeverityWarn) {
      to.LogWarn(l.Code, l.Message);
    } else {
      to.LogInfo(l.Code, l.Message);
    }
  }
}

void settle(taskOutput& out, platform::Error walk_error, const FileCopier::Outcome& copies) {
  if (copies.error) {
    // mark counts the entries added before the failed copy: with mark 3 and five entries, the last
    // two go, and the copy error replaces the walk's.
    out.log.Logs.resize(copies.mark);
    out.error = copies.error;
  } else {
    out.error = std::move(walk_error);
  }
}

}  // namespace embeddedbuild
