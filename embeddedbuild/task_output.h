// What a piece of a build walked on a thread of its own leaves, and how it
// joins the build's result as if every piece had run one after another.
#pragma once

#include <fmt/format.h>

#include <exception>

#include "buildcommon/build_result.h"
#include "embeddedbuild/copier.h"
#include "platform/error.h"

namespace embeddedbuild {

// A piece's entries, kept apart from the others' so that they join the
// result in walk order whatever order the pieces ran in, and its error.
struct taskOutput {
  buildcommon::BuildResult log;
  platform::Error error;
};

// Adds `from`'s entries to `to`, in order, by the rules of LogError and
// LogWarn.
void appendEntries(buildcommon::BuildResult& to, const buildcommon::BuildResult& from);

// A piece's outcome as if it had copied its pages one after another: a
// failed copy ends the piece, so that copy's error is the piece's, and the
// entries the walk added after it do not count.
void settle(taskOutput& out, platform::Error walk_error, const FileCopier::Outcome& copies);

// Runs fn, turning an escaping exception into an error, so that no task can
// take the process down.
template <class Fn>
platform::Error guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return platform::Error::New(fmt::format("build task failed: {}", e.what()));
  }
}

}  // namespace embeddedbuild
