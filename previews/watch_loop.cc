// The waiting phase of Serve: the ENTER mode and the watch mode.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/watcher/watcher.h"
#include "previews/build_runner.h"
#include "previews/build_snapshot.h"
#include "previews/build_trash.h"
#include "previews/console_output.h"
#include "previews/copy_check.h"
#include "previews/early_snapshot.h"
#include "previews/preview_server.h"
#include "previews/rebuild.h"
#include "previews/reload/broker.h"
#include "previews/serving_state.h"

namespace previews {
namespace {

namespace log = platform::log;
using Clock = platform::Clock;

constexpr std::chrono::milliseconds kTickPeriod{300};
// How long the watcher's events must pause before a snapshot is taken for
// the next rebuild: the events of one save come within a few milliseconds.
constexpr std::chrono::milliseconds kQuietBeforeSnapshot{10};

// A path that went away (or stopped being a folder) while it was walked.
bool vanished(const platform::Error& err) {
  return err.Is(platform::kNotExist) || err.Is(kNotADirectory);
}

// A path below something that is no longer a folder is gone, as one that
// does not exist is: a checkout or a script can replace a folder by a file
// before the events for what was in the folder have come.
bool gone(const platform::Error& err) {
  if (err.Is(platform::kNotExist)) return true;
  const platform::Errno* e = err.Find<platform::Errno>();
  return e != nullptr && e->value == ENOTDIR;
}

bool isAtOrBelow(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// The last part of a path (the whole path when it has no separator).
std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string listText(const std::set<std::string>& paths) {
  std::string out = "[";
  for (const auto& p : paths) {
    if (out.size() > 1) out += ' ';
    out += p;
  }
  return out + "]";
}

platform::Error waitEnterMode(PreviewServer& s, ServingState& st, BuildRunner& runner,
                              const embeddedbuild::BuildInput& buildInput) {
  auto manualRefresh = std::make_shared<platform::Queue<bool>>(1);
  auto serveError = st.errors();
  platform::BufferedReader* reader = s.ConsoleReader.get();
  st.StartConsoleTask([reader, manualRefresh, serveError] {
    for (;;) {
      auto line = reader != nullptr ? reader->ReadString('\n')
                                    : platform::Result<std::string>(
                                          platform::Fail(platform::Error::New("no console input")));
      if (!line) {
        serveError->Send(line.error());
        break;
      }
      if (!manualRefresh->Send(true)) break;
    }
  });

  auto sel = std::make_shared<platform::Selector>();
  serveError->Subscribe(sel);
  manualRefresh->Subscribe(sel);
  for (;;) {
    log::Info().Msg(
        "Automatic website refreshes triggered by file changes are now disabled. To preview new "
        "modifications, press ENTER");
    for (;;) {
      const auto gen = sel->Generation();
      // Lines typed before the console ended are all honoured: the console
      // task sends its read error only after its last token.
      if (manualRefresh->TryReceive()) break;
      if (auto err = serveError->TryReceive()) {
        log::Err().Err(*err).Msg("Error hosting local preview site.");
        return *err;
      }
      sel->WaitChange(gen);
    }
    log::Info().Msg("Refreshing content now");
    // The author asked because the watcher cannot be trusted here, and
    // neither can the times of this file system: everything is built anew.
    runner.ReportAll();
    if (platform::Error err = s.rebuildAndNotify(buildInput, *st.broker())) return err;
  }
}

// The watch mode's loop and its state, all owned by the serve loop.
class WatchLoop {
 public:
  WatchLoop(PreviewServer& s, ServingState& serving, BuildRunner& st,
            const embeddedbuild::BuildInput& in, std::string contentSpecPath)
      : s_(s),
        serving_(serving),
        st_(st),
        in_(in),
        contentSpecPath_(std::move(contentSpecPath)),
        specDir_(platform::ParentDir(contentSpecPath_)),
        specEntryPath_(specDir_ + "/" + kSpecName),
        tops_(TopFoldersOf(in_.SourceRepoPath)),
        check_(st.copyCheckPause()) {}

  platform::Error Run() {
    if (!s_.Watcher) return platform::Error::New("no file watcher");
    log::Debug().Msg("Starting file system watchers.");
    if (platform::Error err = watchSpec()) {
      checkAndLogFileWatcherErr(err, contentSpecPath_);
      return platform::Error::Wrap("error watching contentspec.yaml", err);
    }
    for (const std::string& dir : tops_) {
      if (platform::Error err = watchTop(dir, /*atStart=*/true)) return err;
    }
    return loop();
  }

 private:
  static constexpr const char* kSpecName = "contentspec.yaml";

  // The file itself, and its folder for that one name, so that a file
  // deleted and written anew is seen too. A change made before the watch
  // existed counts like one seen by it. With `mayBeMissing` (a rescan), a
  // file that is not there now is watched for through its folder alone.
  platform::Error watchSpec(bool mayBeMissing = false) {
    platform::Watcher& w = *s_.Watcher;
    if (platform::Error err = w.Add(contentSpecPath_)) {
      if (!mayBeMissing || !err.Is(platform::kNotExist)) return err;
    }
    if (platform::Error err = w.AddEntry(specDir_, kSpecName)) return err;
    considerFile(contentSpecPath_, /*traceStale=*/false);
    return platform::Error();
  }

  // `traceStale` is off for the walks of the whole repository, which would
  // otherwise trace every file of it.
  void considerFile(const std::string& file, bool traceStale) {
    if (PathStateOf(file)) consider(platform::WatchEvent{file, kNoEvent}, traceStale);
  }

  // A top folder's path as the repository folder's watch reports it.
  static std::string entryPathOf(const std::string& top) {
    return platform::ParentDir(top) + "/" + baseOf(top);
  }

  bool isTop(const std::string& path) const {
    return std::find(tops_.begin(), tops_.end(), path) != tops_.end();
  }

  // Only the content spec and what lies in the top folders take part in a
  // build. A folder renamed away from them keeps its watches, which then
  // report under its new name.
  bool takesPart(const std::string& path) const {
    if (path == contentSpecPath_) return true;
    return std::any_of(tops_.begin(), tops_.end(),
                       [&](const std::string& top) { return isAtOrBelow(path, top); });
  }

  // The top folder is watched for through the repository folder whether or
  // not it exists, so that one made later, or removed and made anew (a
  // checkout, `mv content content.old && cp -r content.old content`), is
  // walked when it appears. At the start, one that is missing or a file is
  // reported.
  platform::Error watchTop(const std::string& dir, bool atStart) {
    if (platform::Error err = s_.Watcher->AddEntry(platform::ParentDir(dir), baseOf(dir))) {
      checkAndLogFileWatcherErr(err, dir);
      return platform::Error::Wrap(fmt::format("error watching dir [{}]", dir), err);
    }
    auto info = platform::Stat(dir);
    if (info && platform::LinkLeadsOutside(dir)) {
      log::Warn().Msg(fmt::format(
          "Directory [{}] is a symbolic link leading outside the repository, so it is treated "
          "as missing.",
          dir));
      info = platform::Fail(platform::PathError("stat", dir, ENOENT));
    }
    if (!info) {
      if (info.error().Is(platform::kNotExist)) {
        if (atStart) {
          log::Info().Msg(fmt::format(
              "Expected directory [{}] does not exist. Please consult the sample repository "
              "template.",
              dir));
        }
        return platform::Error();
      }
      return platform::Error::Wrapped(
          fmt::format("unexpected error starting file watchers for directory: [{}] {}", dir,
                      info.error().message()),
          info.error());
    }
    if (!info->is_dir) {
      if (atStart) {
        log::Info().Msg(fmt::format(
            "Expected directory [{}] is actually a file. Please consult the sample repository "
            "template.",
            dir));
      }
      return platform::Error();
    }
    // The walk does not follow links, so a linked top folder gets no watch.
    struct stat lst {};
    if (::lstat(dir.c_str(), &lst) == 0 && !S_ISDIR(lst.st_mode)) return platform::Error();
    return walkTop(dir);
  }

  // Files changed since the first build began, before their folder's watch
  // existed, count as changes.
  platform::Error walkTop(const std::string& dir) {
    if (platform::Error err = watchTree(
            dir, [this](const std::string& file) { considerFile(file, /*traceStale=*/false); },
            /*hints=*/true)) {
      checkAndLogFileWatcherErr(err, dir);
      return platform::Error::Wrap(fmt::format("error watching dir [{}]", dir), err);
    }
    return platform::Error();
  }

  // Watches `dir` and every folder below it, folder first, entries in
  // lexical order, depth first; links are not followed. Files met are passed
  // to `onFile`. A watch that fails prints the hints for that folder. A
  // folder that vanishes during the walk is left out without a word: editors
  // and checkouts make and remove folders all the time. One that may not be
  // read is left out with a warning, and walked when an event shows it again.
  platform::Error watchTree(const std::string& dir,
                            const std::function<void(const std::string&)>& onFile, bool hints) {
    log::Trace().Msg(fmt::format("Watching path: [{}]", dir));
    platform::Error err = s_.Watcher->Add(dir);
    std::vector<platform::DirEntry> entries;
    if (!err) {
      auto listed = readDirSorted(dir);
      if (listed) {
        entries = std::move(*listed);
      } else {
        err = listed.error();
      }
    }
    if (err) {
      if (vanished(err)) return platform::Error();
      if (err.Is(platform::kWatchNoAccess)) {
        cannotRead(dir, err);
        return platform::Error();
      }
      if (hints) checkAndLogFileWatcherErr(err, dir);
      return err;
    }
    // Readable again: what it holds may differ from what the last build saw.
    if (unreadable_.erase(dir) > 0) {
      pending_.push_back(platform::WatchEvent{dir, platform::kWatchChmod});
    }
    for (const platform::DirEntry& entry : entries) {
      const std::string path = dir + "/" + entry.name;
      if (entry.is_dir) {
        if (platform::Error err = watchTree(path, onFile, hints)) return err;
      } else if (onFile) {
        onFile(path);
      }
    }
    return platform::Error();
  }

  // Warns once for each folder until it has been watched again.
  void cannotRead(const std::string& dir, const platform::Error& err) {
    if (!unreadable_.insert(dir).second) return;
    log::Warn().Err(err).Msg(fmt::format(
        "Cannot read directory [{}]; changes in it are not watched until it can be read again.",
        dir));
  }

  void forgetUnreadable(const std::string& path) {
    std::erase_if(unreadable_, [&](const std::string& dir) { return isAtOrBelow(dir, path); });
  }

  // Events were lost and watches may be missing: watch everything again and
  // rebuild once whatever the walk finds.
  platform::Error rescan(const platform::Error& overflow) {
    log::Warn().Err(overflow).Msg(
        "File change events were lost; watching the repository again and rebuilding.");
    if (platform::Error err = watchSpec(/*mayBeMissing=*/true)) {
      checkAndLogFileWatcherErr(err, contentSpecPath_);
      return platform::Error::Wrap("error watching contentspec.yaml", err);
    }
    for (const std::string& dir : tops_) {
      if (platform::Error err = watchTop(dir, /*atStart=*/false)) return err;
    }
    rebuildDue_ = true;
    // Which paths changed is not known.
    st_.ReportAll();
    return platform::Error();
  }

  // Keeps the change unless its path is still exactly as the last build saw
  // it when it began.
  void consider(const platform::WatchEvent& ev, bool traceStale = true) {
    const embeddedbuild::BuildRecord* built = st_.built().get();
    const platform::FileRead* read = built != nullptr ? built->ReadOf(ev.path) : nullptr;
    auto asBuilt = [&](const std::string& path) {
      return BuiltAsItIs(*built, in_.DestinationBuildPath, specDir_, path);
    };
    if (st_.lastBuildSaw().IsNews(ev.path, ev.ops, PathStateOf, read, asBuilt)) {
      pending_.push_back(ev);
    } else if (traceStale) {
      log::Trace().Str("file", ev.path).Msg("discarding stale file event notification");
    }
  }

  platform::Error onEvent(platform::WatchEvent ev) {
    if (ev.path == specEntryPath_) ev.path = contentSpecPath_;
    for (const std::string& top : tops_) {
      if (ev.path == entryPathOf(top)) ev.path = top;
    }
    if (!takesPart(ev.path)) return platform::Error();
    // Whatever its state says now, and stale or not.
    st_.Report(ev.path);
    auto info = platform::Stat(ev.path);
    if (!info) {
      // A removal or a renaming away is a change like any other.
      if (gone(info.error())) {
        forgetUnreadable(ev.path);
        consider(ev);
        return platform::Error();
      }
      // Below a folder that may not be read: that folder's own event warns.
      struct stat st {};
      if (::stat(ev.path.c_str(), &st) != 0 && errno == EACCES) {
        consider(ev);
        return platform::Error();
      }
      log::Info()
          .Err(info.error())
          .Msg(fmt::format("Error evaluating new file or directory. Please restart this app. Use "
                           "`-disable-refresh` or contact support if behavior persists. [{}]",
                           ev.path));
      return info.error();
    }
    if (platform::Error werr = watchNew(ev.path, *info)) {
      log::Info().Err(werr).Msg(
          fmt::format("Error watching new file or directory. Please restart this app. Use "
                      "`-disable-refresh` or contact support if behavior persists. [{}]",
                      ev.path));
      return werr;
    }
    consider(ev);
    return platform::Error();
  }

  // Watches what an event shows: a folder with every folder below it, the
  // content spec again where it was replaced.
  platform::Error watchNew(const std::string& path, const platform::FileInfo& info) {
    platform::Error werr;
    struct stat lst {};
    const bool isLink = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    if (info.is_dir && isLink) {
      // Links are not walked; a linked top folder is not watched at all, and
      // any other linked folder alone gets a watch.
      if (isTop(path)) return platform::Error();
      log::Trace().Msg(fmt::format("watching new directory: {}", path));
      werr = s_.Watcher->Add(path);
      if (werr.Is(platform::kWatchNoAccess)) {
        cannotRead(path, werr);
        return platform::Error();
      }
    } else if (info.is_dir) {
      log::Trace().Msg(fmt::format("watching new directory: {}", path));
      // Folders made inside the new folder before its watch existed would
      // never be seen otherwise (mkdir -p, a copied-in tree): watch them all,
      // and count the files already there as changes.
      werr = watchTree(
          path, [this](const std::string& file) { considerFile(file, /*traceStale=*/true); },
          /*hints=*/false);
    } else if (path == contentSpecPath_) {
      // An editor that saves by renaming a new file over the old one takes
      // the watched file away; watch the replacement. One that may not be
      // read is still seen through its folder, and the build says so.
      werr = s_.Watcher->Add(contentSpecPath_);
      if (werr.Is(platform::kWatchNoAccess)) return platform::Error();
    }
    if (vanished(werr)) return platform::Error();
    return werr;
  }

  platform::Error onTick() {
    if (pending_.empty() && !rebuildDue_) return platform::Error();
    std::set<std::string> modifiedFiles;
    for (const auto& ev : pending_) modifiedFiles.insert(ev.path);
    log::Info().Msg(
        fmt::format("File change detected in {} file(s), clearing assets and rebuilding.",
                    modifiedFiles.size()));
    log::Trace().Msg(fmt::format("Files: {}", listText(modifiedFiles)));
    // The rebuild takes what the repository holds as it begins.
    const Clock::time_point started = platform::TheClock().FileNow();
    pending_.clear();
    rebuildDue_ = false;
    // The rebuild changes the build folder, the record and the snapshot the
    // check reads.
    check_.Stop();
    if (auto early = early_.Take()) st_.SetNextSnapshot(std::move(*early));
    earlyTried_ = false;
    if (platform::Error err = s_.rebuildAndNotify(in_, *serving_.broker())) return err;
    s_.lastReloadTime = started;
    return platform::Error();
  }

  void startCheck() {
    check_.Start(st_.built(), st_.lastBuildSaw(), in_.DestinationBuildPath, contentSpecPath_, tops_);
  }

  // The idle check found sources that differ from what the build holds of
  // them, though neither an event nor their times said so.
  void onFound(const CopyCheck::Found& found) {
    log::Debug().Msg(fmt::format("Sources differ from the build without an event: {}",
                                 found.paths.size()));
    for (const std::string& path : found.paths) {
      st_.Report(path);
      pending_.push_back(platform::WatchEvent{path, kNoEvent});
    }
  }

  platform::Error loop() {
    platform::Watcher& w = *s_.Watcher;
    auto serveError = serving_.errors();
    auto sel = std::make_shared<platform::Selector>();
    w.Events()->Subscribe(sel);
    w.Errors()->Subscribe(sel);
    serveError->Subscribe(sel);
    if (st_.ticks()) st_.ticks()->Subscribe(sel);
    check_.found()->Subscribe(sel);
    std::minstd_rand rng{std::random_device{}()};
    auto nextTick = std::chrono::steady_clock::now() + kTickPeriod;
    for (;;) {
      const auto gen = sel->Generation();
      // Whichever is ready; when several are, a random one first.
      const unsigned start = rng() % 5;
      bool handled = false;
      for (unsigned k = 0; k < 5 && !handled; ++k) {
        switch ((start + k) % 5) {
          case 0:
            if (auto ev = w.Events()->TryReceive()) {
              handled = true;
              heard();
              platform::Error err = onEvent(*ev);
              st_.CountEvent();
              if (err) return err;
            }
            break;
          case 1:
            if (auto err = w.Errors()->TryReceive()) {
              heard();
              if (err->Is(platform::kWatchOverflow)) {
                handled = true;
                if (platform::Error rerr = rescan(*err)) return rerr;
                break;
              }
              log::Err().Err(*err).Msg("Error while watching input directory for file changes.");
              return *err;
            }
            break;
          case 2:
            if (auto err = serveError->TryReceive()) {
              log::Err().Err(*err).Msg("Error hosting local preview site.");
              return *err;
            }
            break;
          case 3:
            if (tickDue(nextTick)) {
              handled = true;
              if (platform::Error err = onTick()) return err;
            }
            break;
          case 4:
            if (auto found = check_.found()->TryReceive()) {
              handled = true;
              onFound(*found);
            }
            break;
        }
      }
      if (handled) continue;
      if (w.Events()->closed() && w.Errors()->closed()) {
        platform::Error err = platform::Error::New("file watcher closed");
        log::Err().Err(err).Msg("Error while watching input directory for file changes.");
        return err;
      }
      // Only while nothing is pending: a rebuild comes anyway.
      if (pending_.empty() && !rebuildDue_ && !check_.running()) startCheck();
      std::optional<std::chrono::steady_clock::time_point> wake;
      if (!st_.ticks()) wake = nextTick;
      if ((!pending_.empty() || rebuildDue_) && !earlyTried_) {
        const auto quietAt = lastHeard_ + kQuietBeforeSnapshot;
        if (std::chrono::steady_clock::now() >= quietAt) {
          early_.Start(ContentSpecPathOf(in_.SourceRepoPath), tops_,
                       [&st = st_] { st.CountEarlySnapshot(); });
          earlyTried_ = true;
          continue;
        }
        wake = wake ? std::min(*wake, quietAt) : quietAt;
      }
      if (wake) {
        sel->WaitChangeUntil(gen, *wake);
      } else {
        sel->WaitChange(gen);
      }
    }
  }

  // The watcher said something: a snapshot taken for the next rebuild may
  // not show it. None is taken again before the tick, so that a file written
  // every few tens of milliseconds costs no walk of the repository each time.
  void heard() {
    check_.RequestStop();
    early_.Spoil();
    lastHeard_ = std::chrono::steady_clock::now();
  }

  // True when a tick is due; ticks missed while a build ran are dropped, as
  // a ticker does.
  bool tickDue(std::chrono::steady_clock::time_point& nextTick) {
    if (st_.ticks()) return st_.ticks()->TryReceive().has_value();
    auto now = std::chrono::steady_clock::now();
    if (now < nextTick) return false;
    while (nextTick <= now) nextTick += kTickPeriod;
    return true;
  }

  PreviewServer& s_;
  ServingState& serving_;
  BuildRunner& st_;
  const embeddedbuild::BuildInput& in_;
  const std::string contentSpecPath_;
  const std::string specDir_;
  // The content spec's path as its folder's watch reports it.
  const std::string specEntryPath_;
  // The content and static folders, watched for whether they exist or not.
  const std::vector<std::string> tops_;
  // Folders that could not be read, warned about once until watched again.
  std::set<std::string> unreadable_;
  std::vector<platform::WatchEvent> pending_;
  // A rescan asks for one rebuild even when it found nothing newer.
  bool rebuildDue_ = false;
  // Taken for the next rebuild once the events pause; tried once between
  // two ticks.
  EarlySnapshot early_;
  bool earlyTried_ = false;
  // Declared last, so that it stops before what it reads goes.
  CopyCheck check_;
  std::chrono::steady_clock::time_point lastHeard_ = std::chrono::steady_clock::now();
};

}  // namespace

platform::Error PreviewServer::waitForChanges(const embeddedbuild::BuildInput& buildInput,
                                              const std::string& contentSpecPath,
                                              bool disableRefresh) {
  if (!serving_->broker()) return platform::Error::New("no reload broker");
  if (disableRefresh) return waitEnterMode(*this, *serving_, *runner_, buildInput);
  return WatchLoop(*this, *serving_, *runner_, buildInput, contentSpecPath).Run();
}

}  // namespace previews
