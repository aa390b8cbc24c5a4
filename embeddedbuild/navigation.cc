/*
 * Walks one locale's content folders and builds its navigation tree, copying each page it places
 * into the build folder. run starts at the root; each folder is listed once, its markdown files
 * are filtered to the task's locale and read only up to the end of their front matter, or taken
 * from earlier reads kept in history, its index page becomes the folder's node and its other pages
 * the children, and its sub-folders are then walked in place or in forked batches, each with a
 * copy of the task. Content problems are logged to the task's result and stop only their own
 * folder; other errors end the walk.
 */
#include "embeddedbuild/navigation.h"

#include <re2/re2.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "embeddedbuild/copy.h"
#include "embeddedbuild/locales.h"
#include "embeddedbuild/task_output.h"
#include "internal/frontmatter/frontmatter.h"
#include "internal/slugify/slugify.h"
#include "platform/gofmt/gofmt.h"

namespace embeddedbuild {

// Returned from page discovery once the problem is logged; buildNavigationForPath knows it by its
// kind and keeps the walk going instead of failing it.
const platform::Error errContentError =
    platform::Error::WithKind("embeddedbuild.errContentError", "content error");

void YamlDecodeFields(platform::YamlRecord& r, markdownFile& f) {
  r.Name("embeddedbuild.markdownFile");
  r.Field("title", f.Title);
  r.Field("weight", f.Weight);
  r.Field("hidden", f.Hidden);
}

// Weight and Hidden are listed with an empty destination, while Title and Content point into f.
std::vector<frontmatter::Field> FrontMatterFields(markdownFile& f) {
  return {{"Title", R"(yaml:"title")", &f.Title},
          {"Weight", R"(yaml:"weight")", {}},
          {"Hidden", R"(yaml:"hidden")", {}},
          {"Content", R"(fm:"content" yaml:"-")", &f.Content}};
}

namespace {

// Compiled once, on first use; initNamePatterns lets start-up pay for the compile.
const RE2& markdownFileRegexp() {
  static const RE2 re{std::string(kMarkdownFilePattern)};
  return re;
}

const RE2& validDirectoryRegexp() {
  static const RE2 re{std::string(kValidDirectoryPattern)};
  return re;
}

// A random (version 4) UUID. The random bytes come from the kernel a few
// thousand at a time: taken one UUID at a time, as uuid_generate_random
// does, they cost several system calls per page, a sixth of a rebuild of
// 20,000 pages.
std::string newID() {
  thread_local unsigned char pool[4096];
  thread_local std::size_t left = 0;
  // Refills only when fewer than 16 bytes, one uuid_t, are left; a full refill serves 4096 / 16 =
  // 256 IDs.
  if (left < sizeof(uuid_t)) {
    std::size_t got = 0;
    while (got < sizeof pool) {
      const ssize_t n = ::getrandom(pool + got, sizeof pool - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
      // EINTR is retried; any other failure stops the refill with whatever was read so far.
      if (n < 0 && errno != EINTR) break;
    }
    left = got;
    // If the kernel gave fewer than 16 bytes, the library generator makes this one ID, and since
    // left stays short the next call tries a refill again.
    if (left < sizeof(uuid_t)) {
      uuid_t u;
      uuid_generate_random(u);
      char text[37];
      uuid_unparse_lower(u, text);
      return text;
    }
  }
  // Bytes are taken from the end of the filled part, so left counts down; after a full refill the
  // first ID uses bytes 4080 to 4095.
  left -= sizeof(uuid_t);
  uuid_t u;
  std::memcpy(u, pool + left, sizeof u);
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::string joinRel(const std::string& rel, std::string_view name) {
  // E.g. rel "." with name "a.md" gives "a.md", and rel "guides" gives "guides/a.md".
  if (rel == ".") return std::string(name);
  return rel + "/" + std::string(name);
}

// The resource of a page: the URL path of "/content" and its Path. Only a
// control character keeps the text from reading as a URL, since folder and
// file names are restricted to letters, digits, blanks and a few marks.
platform::Result<std::string> resourceOf(const markdownPage& page) {
  std::string url = "/" + platform::JoinPath("content", page.Path);
  for (char c : url) {
    unsigned char b = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x1F and 0x7F are refused; bytes of 0x80 and up, as in UTF-8 names, pass.
    if (b < 0x20 || b == 0x7f) {
      return platform::Fail(platform::Error::New(fmt::format(
          "parse {}: net/url: invalid control character in URL", platform::gofmt::Quote(url))));
    }
  }
  return url;
}

// A page up to the end of its front matter. The build lists pages by their
// front matter alone and copies them file to file, so a large page costs no
// more memory than its block.
platform::Result<std::string> readPageStart(const std::string& path, platform::FileRead* read) {
  // The same counter goes to every call of the predicate, which judges from the text read so far
  // whether the front-matter block is complete; no size cap applies.
  std::size_t searched = 0;
  return readRegularFile(
      path, std::numeric_limits<std::size_t>::max(),
      [&](std::string_view start) { return frontmatter::holdsBlock(start, searched); }, read);
}

manifestNavigation pageNode(const std::string& nav_path, const std::string& resource,
                            const markdownPage& page) {
  manifestNavigation n;
  // Each call draws a new random ID, so the same page gets a different id in every build.
  n.id = newID();
  n.path = slugify::Slugify(nav_path);
  n.resource = resource;
  n.title = page.Title;
  n.weight = page.Weight;
  // A page node has a present but empty list, written as [] and not null.
  n.navigation.emplace();
  return n;
}

}  // namespace

// Returns nothing on any read or parse failure, without telling the two apart.
std::optional<FrontMatter> ReadPageFrontMatter(const std::string& path) {
  auto data = readPageStart(path, nullptr);
  if (!data) return std::nullopt;
  markdownFile file;
  if (frontmatter::Unmarshal(*data, file)) return std::nullopt;
  return FrontMatter{file.Title, file.Weight, file.Hidden};
}

void initNamePatterns() {
  markdownFileRegexp();
  validDirectoryRegexp();
}

bool matchMarkdownFileName(std::string_view name, std::string_view& page,
                           std::string_view& locale_suffix) {
  // Both captures are views into name, so page and locale_suffix are only valid while name's text
  // lives.
  re2::StringPiece p, l;
  bool ok = RE2::FullMatch(re2::StringPiece(name.data(), name.size()), markdownFileRegexp(), &p,
                           &l);
  page = std::string_view(p.data(), p.size());
  locale_suffix = std::string_view(l.data(), l.size());
  return ok;
}

bool matchValidDirectoryName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), validDirectoryRegexp());
}

platform::Error navigationTask::run(manifestNavigation& root) const {
  // The walk starts at the content root, as rel "." at depth 1, and fills root in place.
  return buildNavigationForPath(".", root, 1);
}

platform::Result<std::map<std::string, markdownPage>>
navigationTask::getAllMarkdownFilesByLocaleCode(
    const std::string& rel, const std::vector<platform::DirEntry>& entries) const {
  std::map<std::string, markdownPage> pages;
  // Files with no locale suffix count as the spec's default locale; if that default does not
  // resolve, they are never taken.
  std::optional<std::string_view> default_locale = resolveLocaleCode(specDefaultLocale);
  for (const platform::DirEntry& e : entries) {
    // Pipes, sockets and devices are no pages; links are read through.
    if (!e.is_regular && !e.is_symlink) continue;
    std::string file_rel = joinRel(rel, e.name);
    std::string_view page_name, suffix;
    if (!matchMarkdownFileName(e.name, page_name, suffix)) {
      // Only names ending in ".md" are warned about; any other file is passed over silently.
      size_t dot = e.name.find_last_of('.');
      if (dot != std::string::npos && e.name.substr(dot) == ".md") {
        result->LogWarn("INVALID_MARKDOWN_FILE_NAME",
                        fmt::format("invalid markdown filename '{}'", file_rel));
      }
      continue;
    }
    std::optional<std::string_view> locale;
    if (!suffix.empty()) {
      // The suffix may be a short or a canonical code: "fr" and "fr-FR" both resolve to "fr-FR".
      locale = resolveLocaleCode(suffix);
      if (!locale) {
        result->LogWarn("INVALID_MARKDOWN_LOCALE_CODE",
                        fmt::format("invalid locale code '{}' in markdown filename '{}'", suffix,
                                    file_rel));
      }
    } else {
      locale = default_locale;
    }
    // A file with an unknown locale code, already warned about above, is skipped here like a file
    // of another locale.
    if (!locale || *locale != localeCode) continue;

    const std::string src = platform::JoinPath(contentDir, file_rel);
    markdownFile file;
    // Front matter kept from an earlier read spares the file read altogether.
    const bool reused = reuseFrontMatter(src, file);
    if (!reused) {
      platform::FileRead read;
      auto data = readPageStart(src, &read);
      if (!data) {
        // A link to something that is not a regular file is passed over.
        if (data.error().Is(kNotRegular)) continue;
        return platform::Fail(data.error());
      }
      // Also when its front matter does not parse: a page read while it was
      // being saved is read again once its save is done.
      if (history != nullptr) history->noteRead(src, read);
      if (platform::Error err = frontmatter::Unmarshal(*data, file)) {
        if (frontmatter::Is(err, frontmatter::ErrMissingFrontMatter)) {
          result->LogError(
              "MISSING_MARKDOWN_FRONTMATTER",
              platform::Error::Wrap(
                  fmt::format("missing frontmatter for markdown file '{}'", file_rel), err));
        } else {
          result->LogError(
              "ERROR_PARSING_MARKDOWN_FRONTMATTER",
              platform::Error::Wrap(
                  fmt::format("error parsing frontmatter for markdown file '{}'", file_rel), err));
        }
        // Either parse failure ends discovery for the whole folder.
        return platform::Fail(errContentError);
      }
      notePage(src, file);
    }
    // This runs before the hidden test, so a hidden page without a title still fails its folder.
    if (file.Title.empty()) {
      result->LogError(
          "MISSING_MARKDOWN_FRONTMATTER_TITLE",
          platform::Error::New(fmt::format(
              "missing title attribute in frontmatter for markdown file '{}'", file_rel)));
      return platform::Fail(errContentError);
    }
    // A missing or zero weight becomes 999, so such a page sorts after pages with small explicit
    // weights.
    if (file.Weight == 0) file.Weight = 999;
    if (file.Hidden) continue;
    // Keyed by page name without its locale suffix, so addPageNodes finds the index as "index"; if
    // two files give the same page name in this locale, the later entry wins.
    pages[std::string(page_name)] = markdownPage{"/" + file_rel, file.Title, file.Weight, reused};
  }
  return pages;
}

bool navigationTask::reuseFrontMatter(const std::string& src, markdownFile& file) const {
  const FrontMatter* kept = history != nullptr ? history->frontMatterOf(src) : nullptr;
  if (kept == nullptr) return false;
  file.Title = kept->title;
  file.Weight = kept->weight;
  file.Hidden = kept->hidden;
  // Reused front matter is recorded too, so the new record lists every page, whether it was read
  // or not.
  notePage(src, file);
  return true;
}

void navigationTask::notePage(const std::string& src, const markdownFile& file) const {
  if (history == nullptr || history->record() == nullptr) return;
  history->record()->AddPage(src, FrontMatter{file.Title, file.Weight, file.Hidden});
}

platform::Error navigationTask::copyPage(const std::string& src, const std::string& dst,
                                         bool knownUnchanged) const {
  // Without a copier the copy runs now on this thread; with one it is queued, and the group's
  // failure as known at this point is returned.
  if (copier == nullptr) return copyFile(src, dst);
  copier->Submit(*copies, src, dst, result->Logs.size(), knownUnchanged);
  return copier->failed(*copies);
}

platform::Error navigationTask::buildNavigationForPath(const std::string& rel,
                                                       manifestNavigation& node,
                                                       int depth) const {
  // Paths are built with "/", the only separator on the systems built here,
  // so the slash form of rel is rel itself.
  const std::string dir = platform::JoinPath(contentDir, rel);
  // One listing serves both the page discovery and the sub-folders.
  auto entries = platform::ListDir(dir);
  if (!entries) return entries.error();
  auto pages = getAllMarkdownFilesByLocaleCode(rel, *entries);
  if (!pages) {
    // The content problem is logged already; the folder's node is left as it was and the walk goes
    // on.
    if (pages.error().Is(errContentError.kind())) return {};
    return pages.error();
  }
  auto placed = addPageNodes(rel, *pages, node);
  if (!placed) return placed.error();
  // No index page, or a page whose resource failed: the sub-folders of this folder are not walked.
  if (!*placed) return {};
  if (platform::Error err = addFolderNodes(rel, *entries, depth, node)) return err;
  // Pages and sub-folders are sorted together; a sub-folder node carries the weight of its index
  // page.
  sortByWeight(*node.navigation);
  return {};
}

platform::Result<bool> navigationTask::addPageNodes(
    const std::string& rel, const std::map<std::string, markdownPage>& pages,
    manifestNavigation& node) const {
  auto index = pages.find("index");
  if (index == pages.end()) {
    // A folder without an index page in this locale is not filled in: node stays as the caller
    // made it.
    result->LogError("MISSING_INDEX_MARKDOWN",
                     platform::Error::New(fmt::format(
                         "no index markdown file found in directory '{}' for locale '{}'", rel,
                         localeCode)));
    return false;
  }
  const std::string nav_path = platform::JoinPath("/", rel);
  std::optional<manifestNavigation> folder_node = pageNodeOf(nav_path, index->second);
  if (!folder_node) return false;
  // The index page gives the folder its own id, path, title and weight; the other pages become its
  // children.
  node = std::move(*folder_node);
  if (platform::Error err = copyToBuild(index->second)) return platform::Fail(err);

  // pages is a std::map, so children are appended in page-name order before the weight sort.
  for (const auto& [name, page] : pages) {
    if (name == "index") continue;
    std::optional<manifestNavigation> child = pageNodeOf(platform::JoinPath(nav_path, name), page);
    if (!child) return false;
    if (platform::Error err = copyToBuild(page)) return platform::Fail(err);
    node.navigation->push_back(std::move(*child));
  }
  return true;
}

std::optional<manifestNavigation> navigationTask::pageNodeOf(const std::string& nav_path,
                                                             const markdownPage& page) const {
  auto resource = resourceOf(page);
  if (!resource) {
    result->LogError("INVALID_DIRECTORY_NAME",
                     platform::Error::Wrap(fmt::format("invalid directory name '{}'", "content"),
                                           resource.error()));
    return std::nullopt;
  }
  return pageNode(nav_path, *resource, page);
}

platform::Error navigationTask::copyToBuild(const markdownPage& page) const {
  return copyPage(platform::JoinPath(contentDir, page.Path),
                  platform::JoinPath(platform::JoinPath(buildDir, "content"), page.Path),
                  page.SourceUnchanged);
}

platform::Result<std::optional<manifestNavigation>> navigationTask::subFolderNode(
    const std::string& rel, const std::string& name, int depth) const {
  // An invalid or too deep folder is logged and left out, not failed: the empty optional adds no
  // child.
  if (!folderMayBeRead(name, depth)) return std::optional<manifestNavigation>();
  manifestNavigation child;
  if (platform::Error err = buildNavigationForPath(joinRel(rel, name), child, depth)) {
    return platform::Fail(err);
  }
  return std::optional(std::move(child));
}

platform::Error navigationTask::addFolderNodes(const std::string& rel,
                                               const std::vector<platform::DirEntry>& entries,
                                               int depth, manifestNavigation& node) const {
  const int child_depth = depth + 1;
  // Without a pool, sub-folders are walked one by one in listing order, stopping at the first
  // error.
  if (walkers == nullptr) {
    for (const platform::DirEntry& e : entries) {
      if (!e.is_dir || e.name.starts_with('.')) continue;
      auto child = subFolderNode(rel, e.name, child_depth);
      if (!child) return child.error();
      if (*child) node.navigation->push_back(std::move(**child));
    }
    return {};
  }
  struct folderJob {
    taskOutput out;
    FileCopier::Group copies;
    std::optional<manifestNavigation> node;
  };
  std::vector<const platform::DirEntry*> folders;
  for (const platform::DirEntry& e : entries) {
    if (e.is_dir && !e.name.starts_with('.')) folders.push_back(&e);
  }
  platform::Error first;
  // Folders are forked kWalkBatch at a time, and once any job has failed no further batch starts.
  for (std::size_t from = 0; from < folders.size() && !first; from += kWalkBatch) {
    std::vector<std::unique_ptr<folderJob>> jobs;
    std::vector<std::shared_ptr<platform::ForkJoin::Job>> forked;
    try {
      for (std::size_t i = from; i < std::min(from + kWalkBatch, folders.size()); ++i) {
        // unique_ptr keeps each job at a fixed address while the vector grows, since the forked
        // work holds a reference to it.
        auto& j = *jobs.emplace_back(std::make_unique<folderJob>());
        forked.push_back(walkers->Fork([this, &j, &rel, &name = folders[i]->name, child_depth] {
          // The copy keeps every setting of this task but writes its log and copies into its own
          // job, so concurrent sub-walks never share them.
          navigationTask sub = *this;
          sub.result = &j.out.log;
          sub.copies = copies != nullptr ? &j.copies : nullptr;
          platform::Error err = guarded([&]() -> platform::Error {
            auto child = sub.subFolderNode(rel, name, child_depth);
            if (!child) return child.error();
            j.node = std::move(*child);
            return {};
          });
          settle(j.out, std::move(err),
                 sub.copies != nullptr ? copier->Wait(j.copies) : FileCopier::Outcome{});
        }));
      }
    } catch (...) {
      // If forking throws, the jobs already started are joined first, since they refer to jobs and
      // rel on this frame.
      walkers->JoinAll(forked);
      throw;
    }
    // Every job is joined, also past a failure: each holds on to this walk.
    walkers->JoinAll(forked);
    // Logs and nodes are merged in listing order; the failing job's log is kept, and every later
    // job's log and node are dropped.
    for (const auto& j : jobs) {
      if (first) break;
      appendEntries(*result, j->out.log);
      if (j->out.error) {
        first = j->out.error;
      } else if (j->node) {
        node.navigation->push_back(std::move(*j->node));
      }
    }
  }
  return first;
}

bool navigationTask::folderMayBeRead(const std::string& name, int depth) const {
  if (!matchValidDirectoryName(name)) {
    result->LogError(
        "INVALID_DIRECTORY_NAME",
        platform::Error::New(fmt::format(
            "invalid directory name '{}'. valid characters: alphanumeric, underscore, space, "
            "dash, period, and comma [pattern={}]",
            name, kValidDirectoryPattern)));
    return false;
  }
  // Depth counts the content root as 1; a folder past the maximum is logged and skipped with its
  // whole subtree.
  if (depth > kMaxNavigationDepth) {
    result->LogError("EXCEEDED_NESTED_NAVIGATION_DEPTH",
                     platform::Error::New(fmt::format(
                         "exceeded maximum navigation depth: maximum depth: {}",
                         kMaxNavigationDepth)));
    return false;
  }
  // Past the recommended depth the folder is still walked, with a warning.
  if (depth > kRecommendedNavigationDepth) {
    result->LogWarn("EXCEEDED_NESTED_NAVIGATION_DEPTH",
                    fmt::format("exceeded recommended navigation depth: recommended depth: {}, "
                                "current depth: {}",
                                kRecommendedNavigationDepth, depth));
  }
  return true;
}

// Pages come in name order, so equal weights keep a stable order.
void navigationTask::sortByWeight(std::vector<manifestNavigation>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const manifestNavigation& a, const manifestNavigation& b) {
                     return a.weight < b.weight;
                   });
}

}  // namespace embeddedbuild
