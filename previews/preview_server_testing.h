// What tests and benchmarks of the preview reach inside a PreviewServer: the
// serving state and the build runner that it composes, whose own methods
// then set the test seams (ticks, the hold before the rebuild gate opens)
// and read what the builds left, and what the interrupt asks of the run.
#pragma once

#include "previews/build_runner.h"
#include "previews/preview_server.h"
#include "previews/serving_state.h"

namespace previews {

class PreviewServerTesting {
 public:
  static ServingState& Serving(PreviewServer& s) { return *s.serving_; }
  static BuildRunner& Runner(PreviewServer& s) { return *s.runner_; }
  // The run as the interrupt sees it.
  static Interruptible& AsInterruptible(PreviewServer& s) { return s; }
};

}  // namespace previews
