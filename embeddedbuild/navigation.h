// The navigation of one build locale: page discovery, the folder walk that
// builds the tree of navigation nodes, and the copies of the listed pages.
//
// One navigationTask runs per build locale, all at once (a task that gets no
// thread of its own runs on the build's). A task reads the content spec and
// the locale tables only, writes only its own root node and the copies of its
// own locale's pages, and adds build-log entries to a result of its own, which the
// build driver adds to the build's result in locale order once every task has
// ended.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buildcommon/build_result.h"
#include "embeddedbuild/build_record.h"
#include "embeddedbuild/copier.h"
#include "embeddedbuild/fs.h"
#include "embeddedbuild/manifest.h"
#include "internal/frontmatter/frontmatter.h"
#include "platform/error.h"
#include "platform/fork_join.h"

namespace embeddedbuild {

// The deepest folder level that is read, and the deepest that gives no
// warning; the content folder is level 1.
inline constexpr int kMaxNavigationDepth = 20;
inline constexpr int kRecommendedNavigationDepth = 5;

// How many sub-folders of one folder are walked at once, so that a folder
// of very many folders holds the entries of a batch at a time, not of all.
inline constexpr std::size_t kWalkBatch = 64;

// The patterns page file names and folder names must match.
inline constexpr std::string_view kMarkdownFilePattern =
    R"(^(?P<filename>[\w][\w\s-.]*?)(?:\.(?P<localeCode>[A-Za-z-]{2,5}))?\.md$)";
inline constexpr std::string_view kValidDirectoryPattern = R"(^[\w\s\-.,]+$)";

// Compiles both patterns; later calls do nothing.
void initNamePatterns();

// Returned by page discovery after it has added an entry for a page problem:
// the folder is abandoned for the locale and the problem already reported.
extern const platform::Error errContentError;

// A page as discovered.
struct markdownPage {
  std::string Path;  // "/" and the path relative to the content folder
  std::string Title;
  std::int64_t Weight = 0;
  // Its front matter came from the build before: the source is unchanged.
  bool SourceUnchanged = false;
};

// A page's front matter.
struct markdownFile {
  std::string Title;
  std::int64_t Weight = 0;
  bool Hidden = false;
  // The body, tagged fm:"content"; the build reads a page only to the end of
  // its front matter, so this holds no more of the body than came with it.
  std::string Content;
};
// The YAML keys (title, weight, hidden) and the tagged fields of a page's
// front matter, for platform::yaml_decode and frontmatter::Unmarshal.
void YamlDecodeFields(platform::YamlRecord& r, markdownFile& f);
std::vector<frontmatter::Field> FrontMatterFields(markdownFile& f);

// Splits a page file name into its page name and locale suffix; false when
// the name does not match kMarkdownFilePattern.
bool matchMarkdownFileName(std::string_view name, std::string_view& page,
                           std::string_view& locale_suffix);
bool matchValidDirectoryName(std::string_view name);

struct navigationTask {
  std::string contentDir;         // the repository's content folder
  std::string buildDir;           // the build folder
  std::string localeCode;         // the canonical code this task builds
  std::string specDefaultLocale;  // the content spec's defaultLocaleCode as written
  buildcommon::BuildResult* result = nullptr;
  // Copies the pages, as the task's group, when set; otherwise they are
  // copied in place. Each copy is marked with the entries added before it.
  FileCopier* copier = nullptr;
  FileCopier::Group* copies = nullptr;
  // The build before in the same folder, whose front matter of unchanged
  // pages is taken instead of reading them again, and this build's record,
  // which notes every page read (may be null).
  const BuildHistory* history = nullptr;
  // Walks the sub-folders at once when set, each with entries and copies
  // of its own, joined in name order so that the entries, the copies kept
  // and the error are those of a walk one folder after another.
  platform::ForkJoin* walkers = nullptr;

  // Builds the root node of the content folder into root.
  platform::Error run(manifestNavigation& root) const;

  // Fills node from the folder at rel (relative to the content folder,
  // "." for the content folder itself) and everything below it.
  platform::Error buildNavigationForPath(const std::string& rel, manifestNavigation& node,
                                         int depth) const;

  // The pages of this task's locale among entries (the listing of the
  // folder at rel), keyed by page name.
  platform::Result<std::map<std::string, markdownPage>> getAllMarkdownFilesByLocaleCode(
      const std::string& rel, const std::vector<platform::DirEntry>& entries) const;

  platform::Error copyPage(const std::string& src, const std::string& dst,
                           bool knownUnchanged = false) const;
  // Takes the front matter of the page at `src` from the build before when
  // the page is unchanged since; false when it must be read.
  bool reuseFrontMatter(const std::string& src, markdownFile& file) const;
  void notePage(const std::string& src, const markdownFile& file) const;

  // The steps of buildNavigationForPath. addPageNodes makes node from the
  // folder's index page and its children from the other pages, copying each
  // page to the build folder; it gives false when a page problem, already
  // reported, ends the folder. pageNodeOf reports a page whose resource is no
  // URL and gives nothing. addFolderNodes adds a child node for each
  // sub-folder that folderMayBeRead at its depth.
  platform::Result<bool> addPageNodes(const std::string& rel,
                                      const std::map<std::string, markdownPage>& pages,
                                      manifestNavigation& node) const;
  std::optional<manifestNavigation> pageNodeOf(const std::string& nav_path,
                                               const markdownPage& page) const;
  platform::Error copyToBuild(const markdownPage& page) const;
  platform::Error addFolderNodes(const std::string& rel,
                                 const std::vector<platform::DirEntry>& entries, int depth,
                                 manifestNavigation& node) const;
  bool folderMayBeRead(const std::string& name, int depth) const;
  // The node of the sub-folder `name` of rel, at `depth`; none when it may
  // not be read.
  platform::Result<std::optional<manifestNavigation>> subFolderNode(const std::string& rel,
                                                                    const std::string& name,
                                                                    int depth) const;
  static void sortByWeight(std::vector<manifestNavigation>& nodes);
};

}  // namespace embeddedbuild
