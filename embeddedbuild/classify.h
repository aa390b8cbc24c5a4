// Turning validator findings into build-log entries.
//
// Findings are texts; only the marker words inside them decide an entry's
// severity, code and whether it blocks the build. The rows are tried in
// order and the first whose words occur (case-sensitive, anywhere) wins; a
// finding that matches no row is dropped.
#pragma once

#include <string>
#include <vector>

namespace buildcommon {
class BuildResult;
}

namespace embeddedbuild {

// Adds one entry per classified finding, in order. Returns true when at
// least one of them blocks the build.
bool classifyFindings(const std::vector<std::string>& findings, buildcommon::BuildResult& result);

}  // namespace embeddedbuild
