#include "previews/webapp/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>
#include <vector>

#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/sha384.h"

namespace previews {
namespace {

namespace log = platform::log;
using platform::Error;
using platform::Fail;
using platform::JoinPath;
using platform::Result;

constexpr const char* kManifestFile = "manifest.json";
constexpr const char* kWebAppFile = "previews.zip";

// One published build of the tool: its key among the manifest's digests, its
// key in the download-link table and its path below the default server.
struct PlatformBuild {
  const char* digestKey;
  const char* linkKey;
  const char* downloadPath;
  std::string osSHA384Sum::*sum;
};

constexpr PlatformBuild kBuilds[] = {
    {"windows/quillbuild.exe", "windows_amd64", "/v2/cli/windows/quillbuild.exe",
     &osSHA384Sum::Windows},
    {"linux/quillbuild", "linux_amd64", "/v2/cli/linux/quillbuild", &osSHA384Sum::Linux},
    {"osx/quillbuild", "darwin_amd64", "/v2/cli/osx/quillbuild", &osSHA384Sum::OSX},
    {"windows_arm/quillbuild.exe", "windows_arm64", "/v2/cli/windows_arm/quillbuild.exe",
     &osSHA384Sum::WindowsArm},
    {"linux_arm/quillbuild", "linux_arm64", "/v2/cli/linux_arm/quillbuild",
     &osSHA384Sum::LinuxArm},
    {"osx_arm/quillbuild", "darwin_arm64", "/v2/cli/osx_arm/quillbuild", &osSHA384Sum::OSXArm},
};

// Filled on first use and only read afterwards.
const std::map<std::string, std::string>& downloadLinkMap() {
  static const std::map<std::string, std::string> links = [] {
    std::map<std::string, std::string> m;
    for (const PlatformBuild& b : kBuilds) {
      m[b.linkKey] = std::string(PREVIEWS_DEFAULT_DOWNLOAD_URL) + b.downloadPath;
    }
    return m;
  }();
  return links;
}

// Decoding: every value of the manifest is a text or null.
Error DecodeText(const nlohmann::json& obj, const char* key, const std::string& where,
                 std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Error::New(fmt::format("invalid manifest: {}\"{}\" is a {}, not a text", where, key,
                                  it->type_name()));
  }
  out = it->get<std::string>();
  return {};
}

// Gives the object under `key`, or nullptr when it is missing or null.
Result<const nlohmann::json*> DecodeObject(const nlohmann::json& obj, const char* key,
                                           const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    return Fail(Error::New(fmt::format("invalid manifest: {}\"{}\" is a {}, not an object", where,
                                       key, it->type_name())));
  }
  return &*it;
}

Error DecodeSums(const nlohmann::json& obj, osSHA384Sum& sums) {
  for (const PlatformBuild& b : kBuilds) {
    if (Error err = DecodeText(obj, b.digestKey, "\"cli\".\"sha384sums\".", sums.*b.sum); err) {
      return err;
    }
  }
  return {};
}

Error DecodeManifest(const nlohmann::json& root, artifactManifest& m) {
  if (root.is_null()) return {};
  if (!root.is_object()) {
    return Error::New(fmt::format("invalid manifest: a {}, not an object", root.type_name()));
  }
  auto app = DecodeObject(root, "app", "");
  if (!app) return app.error();
  if (*app != nullptr) {
    const std::string where = "\"app\".";
    if (Error e = DecodeText(**app, "version", where, m.App.Version); e) return e;
    if (Error e = DecodeText(**app, "sha384sum", where, m.App.SHA384Sum); e) return e;
    if (Error e = DecodeText(**app, "path", where, m.App.Path); e) return e;
  }
  auto cli = DecodeObject(root, "cli", "");
  if (!cli) return cli.error();
  if (*cli != nullptr) {
    if (Error e = DecodeText(**cli, "version", "\"cli\".", m.CLI.Version); e) return e;
    auto sums = DecodeObject(**cli, "sha384sums", "\"cli\".");
    if (!sums) return sums.error();
    if (*sums != nullptr) {
      if (Error e = DecodeSums(**sums, m.CLI.SHA384Sums); e) return e;
    }
  }
  return DecodeText(root, "published", "", m.Published);
}

// "1 MiB" for whole mebibytes, else the bytes.
std::string SizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

// Cache files are opened without following a link or waiting on a pipe.
Result<platform::UniqueFd> OpenCacheFile(const std::string& path) {
  return platform::OpenRegularNoFollow(path, "open");
}

// Reads a whole cache file of at most `limit` bytes.
Result<std::string> ReadCacheFile(const std::string& path, std::uint64_t limit) {
  auto fd = OpenCacheFile(path);
  if (!fd) return Fail(fd.error());
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(platform::PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) {
      return Fail(Error::New(fmt::format("read {}: larger than {}", path, SizeText(limit))));
    }
  }
  return data;
}

// A lock on the cache folder. A download file is made, and renamed into
// place, under a shared lock; the start-up sweep of files left by ended runs
// holds it exclusively. So a file that is just being made, and not yet
// locked, is never taken for one left behind.
class FolderLock {
 public:
  static Result<FolderLock> Take(const std::string& dir, int how) {
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Fail(platform::PathError("open", dir, errno));
    while (::flock(fd.get(), how) != 0) {
      if (errno != EINTR) return Fail(platform::PathError("lock", dir, errno));
    }
    return FolderLock(std::move(fd));
  }
  int fd() const { return fd_.get(); }

 private:
  explicit FolderLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// The names that TempFile gives: "<target>.download." and 16 hexadecimal
// digits.
bool IsDownloadName(std::string_view name) {
  for (std::string_view target : {kManifestFile, kWebAppFile}) {
    const std::string prefix = fmt::format("{}.download.", target);
    if (!name.starts_with(prefix)) continue;
    const std::string_view tag = name.substr(prefix.size());
    return tag.size() == 16 &&
           tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }
  return false;
}

// A fresh, uniquely named file beside `target` in the cache folder, made by
// an exclusive create, so that neither a planted link nor a second instance
// of the tool can redirect or mix its bytes. It is locked while it is open,
// which tells a sweep at another start that it is being written. It
// replaces `target` only through Commit; otherwise it is removed.
class TempFile {
 public:
  static Result<std::unique_ptr<TempFile>> Create(const std::string& target) {
    const std::string dir = std::filesystem::path(target).parent_path().string();
    auto folder = FolderLock::Take(dir.empty() ? "." : dir, LOCK_SH);
    if (!folder) return Fail(folder.error());
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
      std::string path = fmt::format("{}.download.{:016x}", target, tag);
      platform::UniqueFd fd(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd.valid() && errno == EEXIST) continue;
      if (!fd.valid()) return Fail(platform::PathError("open", path, errno));
      const int raw = fd.get();
      auto file = std::unique_ptr<TempFile>(new TempFile(target, dir, std::move(path), std::move(fd)));
      // A new file nobody else has opened: the lock is granted at once.
      if (::flock(raw, LOCK_EX | LOCK_NB) != 0) return Fail(platform::PathError("lock", file->path_, errno));
      return file;
    }
    return Fail(Error::New(fmt::format("open {}.download: no free temporary name", target)));
  }
  ~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Error Write(std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::PathError("write", path_, errno);
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Closes the file and renames it over the target in one step; between the
  // two the file is no longer locked, so a sweep waits for the rename.
  Error Commit() {
    auto folder = FolderLock::Take(dir_.empty() ? "." : dir_, LOCK_SH);
    if (!folder) return folder.error();
    // A write-back failure shows only at the close.
    if (const int err = fd_.Close(); err != 0) return platform::PathError("close", path_, err);
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
      return platform::PathError("rename", path_, errno);
    }
    committed_ = true;
    return {};
  }

 private:
  TempFile(std::string target, std::string dir, std::string path, platform::UniqueFd fd)
      : target_(std::move(target)), dir_(std::move(dir)), path_(std::move(path)), fd_(std::move(fd)) {}

  std::string target_;
  std::string dir_;
  std::string path_;
  platform::UniqueFd fd_;
  bool committed_ = false;
};

// A response body held in a temporary file, not yet in place.
struct Download {
  std::unique_ptr<TempFile> file;
  long status = 0;
  std::string sha384;
};

// GETs `url` into a temporary file beside `target`, whatever the response's
// status, refusing a body of more than `limit` bytes (`what` names it in the
// error).
Result<Download> Fetch(httpClient& client, const std::string& url, const std::string& target,
                       std::uint64_t limit, std::string_view what) {
  auto file = TempFile::Create(target);
  if (!file) return Fail(file.error());
  platform::Sha384 hash;
  std::uint64_t received = 0;
  auto response = client.Get(url, [&](std::string_view piece) -> Error {
    received += piece.size();
    if (received > limit) {
      return Error::New(fmt::format("Get \"{}\": {} is larger than {}", log::ClipToken(url), what,
                                    SizeText(limit)));
    }
    hash.Update(piece);
    return (*file)->Write(piece);
  });
  if (!response) return Fail(response.error());
  return Download{std::move(*file), response->status, hash.HexDigest()};
}

}  // namespace

Result<artifactManifest> parseManifest(std::string_view json) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag, and keep
    // only the start of the bad token that its text quotes ('...').
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    const size_t open = what.find('\'');
    const size_t close = what.rfind('\'');
    if (open != std::string_view::npos && close > open) {
      return Fail(Error::New(fmt::format("invalid manifest: {}{}{}", what.substr(0, open + 1),
                                         log::ClipToken(what.substr(open + 1, close - open - 1)),
                                         what.substr(close))));
    }
    return Fail(Error::New(fmt::format("invalid manifest: {}", what)));
  }
  artifactManifest m;
  if (Error err = DecodeManifest(root, m); err) return Fail(err);
  return m;
}

std::string manifestJSON(const artifactManifest& m) {
  nlohmann::ordered_json sums = nlohmann::ordered_json::object();
  for (const PlatformBuild& b : kBuilds) sums[b.digestKey] = m.CLI.SHA384Sums.*b.sum;
  nlohmann::ordered_json j = {
      {"app", {{"version", m.App.Version}, {"sha384sum", m.App.SHA384Sum}, {"path", m.App.Path}}},
      {"cli", {{"version", m.CLI.Version}, {"sha384sums", sums}}},
      {"published", m.Published},
  };
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string getClISHA384(const artifactManifest& m) {
  const std::string key = buildPlatformKey();
  for (const PlatformBuild& b : kBuilds) {
    if (key == b.linkKey) return m.CLI.SHA384Sums.*b.sum;
  }
  return "";
}

Result<std::string> getCliDownloadLink(const std::string& platformKey) {
  const auto& links = downloadLinkMap();
  auto it = links.find(platformKey);
  if (it == links.end()) {
    Error err = Error::New(fmt::format(
        "detected architecture and operating system does not match a supported OS "
        "(windows/linux/darwin). Detected: {}",
        platformKey));
    log::Trace().Err(err).Msg("failed to identify OS specific download link");
    return Fail(err);
  }
  return it->second;
}

namespace {

// The digest of the open file `fd`; the messages name `path`.
Result<std::string> SHA384OfFd(int fd, const std::string& path) {
  platform::Sha384 hash;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = platform::PathError("read", path, errno);
      log::Trace().Err(err).Msgf("unable to copy file {}", path);
      return Fail(err);
    }
    if (n == 0) break;
    hash.Update(buf, static_cast<size_t>(n));
  }
  return hash.HexDigest();
}

}  // namespace

Result<std::string> computeSHA384Sum(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    Error err = platform::PathError("open", path, errno);
    log::Trace().Err(err).Msgf("unable to open file {}", path);
    return Fail(err);
  }
  return SHA384OfFd(fd.get(), path);
}

Cache::Cache(std::string artifactsURL, std::string cacheDir, std::unique_ptr<httpClient> client,
             std::string executablePath, DownloadLimits limits)
    : artifactsURL_(std::move(artifactsURL)),
      cacheDir_(std::move(cacheDir)),
      httpClient_(std::move(client)),
      executablePath_(std::move(executablePath)),
      limits_(limits) {
  while (!artifactsURL_.empty() && artifactsURL_.back() == '/') artifactsURL_.pop_back();
}

Result<artifactManifest> Cache::parseCachedManifest() {
  auto raw = ReadCacheFile(JoinPath(cacheDir_, kManifestFile), limits_.manifest);
  if (!raw) return Fail(raw.error());
  log::Trace().Msgf("Cached raw manifest: [{}]", *raw);
  return parseManifest(*raw);
}

Result<artifactManifest> Cache::downloadAndCacheManifest() {
  const std::string url = fmt::format("{}/v2/manifest.json", artifactsURL_);
  log::Trace().Msgf("Downloading manifest at [{}]", url);
  auto got = Fetch(*httpClient_, url, JoinPath(cacheDir_, kManifestFile), limits_.manifest,
                   "the manifest");
  if (!got) return Fail(got.error());
  // An error page is no manifest; the cached one stays for the fallback.
  if (got->status >= 400) {
    return Fail(Error::New(fmt::format("Get \"{}\": the server answered with status {}",
                                       log::ClipToken(url), got->status)));
  }
  if (Error err = got->file->Commit(); err) return Fail(err);
  return parseCachedManifest();
}

Result<std::string> Cache::getCachedWebAppSHA384Sum() {
  const std::string path = JoinPath(cacheDir_, kWebAppFile);
  auto fd = OpenCacheFile(path);
  if (!fd) {
    log::Trace().Err(fd.error()).Msgf("unable to open file {}", path);
    return Fail(fd.error());
  }
  return SHA384OfFd(fd->get(), path);
}

Result<std::string> Cache::getCurrentCLISHA384Sum() {
  std::string path = executablePath_;
  if (path.empty()) {
    auto exe = currentExecutablePath();
    if (!exe) {
      log::Trace().Err(exe.error()).Msg("unable to get current executable path");
      return Fail(exe.error());
    }
    path = *exe;
  }
  return computeSHA384Sum(path);
}

Result<std::string> Cache::CheckForNewToolVersion() {
  auto manifest = downloadAndCacheManifest();
  if (!manifest) {
    log::Trace().Err(manifest.error()).Msg("unable to download latest manifest file");
    return Fail(manifest.error());
  }
  const std::string latest = getClISHA384(*manifest);
  auto current = getCurrentCLISHA384Sum();
  if (!current) {
    log::Trace().Err(current.error()).Msg("failed to compute SHA384 sum of current CLI tool");
    return Fail(current.error());
  }
  if (*current == latest) return std::string();
  return getCliDownloadLink();
}

Result<std::string> Cache::GetLatestOrCachedWebAppPath() {
  const std::string zipPath = JoinPath(cacheDir_, kWebAppFile);
  log::Trace().Msgf("Cached manifest path: [{}]", zipPath);
  auto manifest = downloadAndCacheManifest();
  if (!manifest) {
    log::Warn().Err(manifest.error())
        .Msg("Unable to download latest manifest file, will use cached (if it exists).");
    manifest = parseCachedManifest();
    if (!manifest) return Fail(manifest.error());
  }
  if (auto ev = log::Trace(); ev.enabled()) {
    ev.Str("manifest", manifestJSON(*manifest)).Msg("parsed manifest");
  }

  const std::string cachedSum = getCachedWebAppSHA384Sum().value_or("");
  log::Trace().Msgf("cached web app sha384sum: {}", cachedSum);
  if (cachedSum == manifest->App.SHA384Sum) return zipPath;

  log::Trace().Msg(
      "cached web app sha384sum did not match latest web app sha384sum, will download new webapp");
  return downloadAndCacheWebApp(manifest->App.Path, manifest->App.SHA384Sum);
}

Result<std::string> Cache::downloadAndCacheWebApp(const std::string& appPath,
                                                  const std::string& wantSum) {
  const std::string url = fmt::format("{}/{}", artifactsURL_, appPath);
  const std::string zipPath = JoinPath(cacheDir_, kWebAppFile);
  log::Trace().Msgf("Downloading web app at [{}]", url);
  auto got = Fetch(*httpClient_, url, zipPath, limits_.webApp, "the web app archive");
  if (!got) return Fail(got.error());
  log::Trace().Msgf("downloaded web app sha384sum: {}. latestManifest: {}", got->sha384, wantSum);
  if (got->sha384 != wantSum) return Fail(Error::New("hash (SHA384) of latest does not match"));
  // The rename replaces the archive in one step, so an interrupted install or
  // a second instance never sees a damaged previews.zip.
  if (Error err = got->file->Commit(); err) return Fail(err);
  return zipPath;
}

Result<std::string> Cache::GetCachedWebAppPath() {
  if (cacheDir_.empty()) return Fail(Error::New("cache directory is not set"));
  const std::string zipPath = JoinPath(cacheDir_, kWebAppFile);
  if (auto info = platform::Stat(zipPath); !info) {
    return Fail(Error::Wrap("error accessing cached webapp path", info.error()));
  }
  return zipPath;
}

Result<std::unique_ptr<Cache>> NewCache(const std::string& artifactsURL) {
  return NewCache(artifactsURL, CacheOptions{});
}

Error Cache::RemoveCachedWebApp() {
  const std::string zipPath = JoinPath(cacheDir_, kWebAppFile);
  if (::unlink(zipPath.c_str()) != 0 && errno != ENOENT) {
    return platform::PathError("remove", zipPath, errno);
  }
  return {};
}

Error prepareCacheDir(const std::string& dir) {
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty()) {
    if (Error err = platform::MkdirAll(parent, 0777); err) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return platform::PathError("mkdir", dir, errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return platform::PathError("lstat", dir, errno);
  std::string_view problem;
  if (!S_ISDIR(st.st_mode)) {
    problem = "not a directory";
  } else if (st.st_uid != ::geteuid()) {
    problem = "owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = "writable by other users";
  } else {
    return {};
  }
  return Error::New(fmt::format("cache directory {}: {}", dir, problem));
}

void removeStaleDownloads(const std::string& dir) {
  auto folder = FolderLock::Take(dir, LOCK_EX);
  if (!folder) return;
  auto entries = platform::ListDir(dir);
  if (!entries) return;
  for (const platform::DirEntry& entry : *entries) {
    if (!IsDownloadName(entry.name)) continue;
    const std::string path = JoinPath(dir, entry.name);
    const platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st {};
    // The lock is free only when no running instance has the file open for
    // writing it.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      ::unlink(path.c_str());
    }
  }
}

namespace {

// A folder that nobody else can have made: a fresh name, made by this call
// with mode 0700 (mkdtemp), beside the cache folder `dir`.
Result<std::string> MakePrivateCacheDir(const std::string& dir) {
  std::string pattern = fmt::format("{}-{}-XXXXXX", dir, ::geteuid());
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(platform::PathError("mkdirtemp", fmt::format("{}-{}-*", dir, ::geteuid()), errno));
  }
  return pattern;
}

// The folder of the cache: `dir`; else, when somebody else made it or can
// write it, the same name followed by "-" and the user's id; else, when that
// is taken too, a private folder of this run's own. Each choice but the
// first is told in one warning.
Result<std::string> ChooseCacheDir(const std::string& dir, const CacheOptions& options) {
  const Error err = prepareCacheDir(dir);
  if (!err) return dir;
  // A folder that somebody else made or can write could steer the tool; one
  // of the running user's own name takes its place.
  std::string own = fmt::format("{}-{}", dir, ::geteuid());
  const Error ownErr = prepareCacheDir(own);
  if (!ownErr) {
    log::Warn().Err(err).Msgf("Not using cache directory [{}], using [{}] instead", dir, own);
    return own;
  }
  // Another user can take both names before the first run; the run still
  // starts, without a cache to keep.
  auto make = [&dir] { return MakePrivateCacheDir(dir); };
  auto made = options.makeRunFolder ? options.makeRunFolder(make) : make();
  if (!made) return Fail(Error::Wrap(ownErr.message(), made.error()));
  log::Warn()
      .Err(Error::New(fmt::format("{}; {}", err.message(), ownErr.message())))
      .Msgf("Not using cache directories [{}] and [{}], using [{}] for this run only: the web "
            "app is downloaded at every start until one of them can be used",
            dir, own, *made);
  return made;
}

}  // namespace

Result<std::unique_ptr<Cache>> NewCache(const std::string& artifactsURL, CacheOptions options) {
  std::string base = options.cacheDir;
  if (base.empty()) base = JoinPath(platform::TempDir(), kCacheDirName.data());
  auto dir = ChooseCacheDir(base, options);
  if (!dir) return Fail(dir.error());
  log::Trace().Msgf("Cache directory is: [{}]", *dir);
  removeStaleDownloads(*dir);
  std::unique_ptr<httpClient> client = std::move(options.client);
  if (!client) client = platform::NewCurlHttpClient(options.httpTimeout);
  return std::make_unique<Cache>(artifactsURL, std::move(*dir), std::move(client),
                                 std::move(options.executablePath), options.limits);
}

}  // namespace previews
