// The builder seam: the content builder's Build (embeddedbuild/build.h), or a
// fake in tests. It is called from the serve loop only, one build at a time.
#pragma once

#include <functional>

#include "embeddedbuild/build.h"

namespace previews {

using BuilderFunc = std::function<embeddedbuild::BuildOutput(const embeddedbuild::BuildInput&)>;

}  // namespace previews
