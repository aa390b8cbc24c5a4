// The stage of an event up to which an event parameter's value may still be
// changed, as written under an event parameter's `mutableBefore` key.
//
// Any text is a value; the empty text means that no stage was written. The
// type fixes no set of accepted values: the event-parameter validator keeps
// its own and compares exactly, case included. Conversion to and from plain
// text is free, so the type is an alias; it reads and writes as plain text in
// YAML and JSON.
#pragma once

#include <string>

namespace vellora {

using EventParameterMutableBefore = std::string;

}  // namespace vellora
