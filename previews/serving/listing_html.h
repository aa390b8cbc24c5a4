// The HTML listing of a served folder.
#pragma once

#include <string>

#include "previews/httpserver/answer.h"
#include "previews/serving/open_file.h"
#include "previews/serving/served_folder.h"

namespace previews {

// The listing of an open folder. Entries that lead outside the served folder
// (links pointing elsewhere) are left out.
void dirList(Answer& res, const ServedFolder& folder, const ServedFolder::Root& root,
             const std::string& rel, const OpenFile& dir);

}  // namespace previews
