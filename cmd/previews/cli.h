// The command line of the tool: options, logger set-up, the checks of the
// option values, and the run of the preview server. Every exit status of the
// process is decided here, except the one after an interrupt.
#pragma once

#include <string>
#include <vector>

namespace cmd_previews {

// The tool's version text, fixed at build time.
extern const char* const kVersionNumber;
// The default of -download-url, fixed at build time.
extern const char* const kDefaultDownloadURL;

// Runs the tool with `args` (the program path first) and gives the exit
// status.
int RunCommandLine(const std::vector<std::string>& args);

// True when `s` parses as a request URI: not empty, no control character,
// and a scheme followed by ":" or a leading "/".
bool isRequestURI(const std::string& s);

}  // namespace cmd_previews
