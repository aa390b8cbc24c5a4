// Pieces of Build that its tests and the validator steps use directly.
//
// All of them run on the build's own thread except runBuildTasks, which
// starts the per-locale tasks and the static copy and waits for them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "buildcommon/build_result.h"
#include "contentspec/contentspec.h"
#include "embeddedbuild/build.h"
#include "embeddedbuild/manifest.h"

namespace embeddedbuild {

class BuildHistory;

// The copy pool's threads: enough copies in flight to keep a disk's flush
// queue busy.
inline constexpr unsigned kCopyWorkers = 16;

// The threads that walk the content folder's sub-folders at once: as many as
// the machine has cores, within bounds.
unsigned walkWorkers();

// The build's locales: the distinct canonical codes in first-seen order, and
// the manifest's localeCodes table.
struct buildLocales {
  std::vector<std::string> codes;
  std::map<std::string, manifestLocaleCode> info;
};

// "[a b c]".
std::string bracketList(const std::vector<std::string>& items);

// "CustomerProvided" to "customer_provided", "Harborlight" to "harborlight";
// other values stay as written.
void normaliseAccountSources(contentspec::ContentSpecV2& spec);

// Resolves defaultLocaleCode and localeCodes, adding UNSUPPORTED_LOCALE_CODE
// for each code that is not accepted.
buildLocales resolveBuildLocales(const contentspec::ContentSpecV2& spec,
                                 buildcommon::BuildResult& result);

// The manifest record before the navigation roots are put in.
manifest newManifest(const BuildInput& in, const contentspec::ContentSpecV2& spec,
                     const buildLocales& locales);

// Runs every locale's navigation and the static copy at once (a task that
// gets no thread runs on the caller's), fills roots (one slot per build
// locale), adds the tasks' entries in locale order once all have ended, and
// returns the error of the first task, in that order and then the static
// copy, that failed.
// With a `history`, the copies keep, replace and note as build_record.h says.
platform::Error runBuildTasks(const BuildInput& in, const contentspec::ContentSpecV2& spec,
                              const buildLocales& locales, buildcommon::BuildResult& result,
                              std::vector<manifestNavigation>& roots,
                              const BuildHistory* history = nullptr);

}  // namespace embeddedbuild
