/*
 * Builds the HTML listing of a folder that is already open. The folder's descriptor is duplicated
 * and read as a directory stream, and each entry is classed as folder, link or other. Links
 * leading outside the served root are dropped. The rest are sorted and written as escaped links in
 * a pre block, folders with a trailing slash. A stream that cannot be opened is logged and
 * answered 500.
 */
#include "previews/serving/listing_html.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/fsutil.h"
#include "platform/log.h"
#include "previews/serving/responses.h"
#include "previews/serving/url_path.h"

namespace previews {
namespace {

// Escapes the five characters that could close the href attribute or start markup, so a name like
// a"b<c shows as a&#34;b&lt;c.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// The listing of an open folder. Entries that lead outside the served folder
// (links pointing elsewhere) are left out.
void dirList(Answer& res, const ServedFolder& folder, const ServedFolder::Root& root,
             const std::string& rel, const OpenFile& dir) {
  // Works on a duplicate so that closing the stream leaves the caller's descriptor open; the
  // duplicate shares the file position, hence the rewind below.
  platform::UniqueFd fd(::dup(dir.fd.get()));
  DIR* d = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
  if (d != nullptr) (void)fd.release();  // the folder stream owns it now
  if (d == nullptr) {
    platform::log::Err()
        .Err(platform::PathError("open", platform::JoinPath(folder.path(), rel), errno))
        .Msg("http: error reading directory");
    httpError(res, "Error reading directory", 500);
    return;
  }
  ::rewinddir(d);
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // When the file system gives no type, the entry is looked up without following links; one that
    // cannot be looked up keeps DT_UNKNOWN and is listed as a plain entry.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    if (type == DT_LNK && !ServedFolder::Inside(root, rel.empty() ? name : rel + "/" + name)) {
      continue;
    }
    entries.emplace_back(std::move(name), type == DT_DIR);
  }
  ::closedir(d);
  // Pairs sort by name first, so the listing is in byte order of names.
  std::sort(entries.begin(), entries.end());
  std::string body = "<pre>\n";
  for (auto& [name, isDir] : entries) {
    std::string shown = isDir ? name + "/" : name;
    body += fmt::format("<a href=\"{}\">{}</a>\n", escapePathForLink(shown), escapeHTML(shown));
  }
  body += "</pre>\n";
  res.status = 200;
  res.SetText(std::move(body), "text/html; charset=utf-8");
}

}  // namespace previews
