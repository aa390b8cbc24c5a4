/*
 * Keeps a local copy of the published manifest and web app archive in a cache folder, and uses
 * them to decide whether the web app or the command-line tool is out of date. Manifests are
 * fetched from the artifacts URL into the cache, read back from disk and decoded; SHA-384 digests
 * of the cached archive or the running executable are compared with the manifest's, and a new
 * archive is downloaded only on a mismatch. Downloads stream through an httpClient into a
 * FileSink, and the archive goes to a side file that is checked before it replaces the cached one.
 * The kBuilds table drives decoding, encoding, digest lookup and download links alike, so the
 * platforms stay in step across all four.
 */
#include "previews/cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/sha384.h"

namespace previews {
namespace {

namespace log = platform::log;
using platform::Error;
using platform::Fail;
using platform::Result;

// Names within the cache folder; the download file is a side file that is renamed over the archive
// only after its digest matches.
constexpr const char* kManifestFile = "manifest.json";
constexpr const char* kWebAppFile = "previews.zip";
constexpr const char* kDownloadFile = "previews.zip.download";

// One published build of the tool: its key among the manifest's digests, its
// key in the download-link table and its path below the default server.
struct PlatformBuild {
  const char* digestKey;
  const char* linkKey;
  const char* downloadPath;
  // A pointer to a member of osSHA384Sum, so one loop over kBuilds can read or write each
  // platform's digest field.
  std::string osSHA384Sum::*sum;
};

// Adding a row here extends decoding, manifestJSON, the link table and getClISHA384 at once; the
// row order also sets the key order of the encoded "sha384sums" object.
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
  // A function-local static is built once, even under concurrent first calls; for example
  // "linux_amd64" maps to PREVIEWS_DEFAULT_DOWNLOAD_URL followed by "/v2/cli/linux/quillbuild".
  static const std::map<std::string, std::string> links = [] {
    std::map<std::string, std::string> m;
    for (const PlatformBuild& b : kBuilds) {
      m[b.linkKey] = std::string(PREVIEWS_DEFAULT_DOWNLOAD_URL) + b.downloadPath;
    }
    return m;
  }();
  return links;
}

std::string JoinPath(const std::string& dir, const char* name) {
  // Puts exactly one slash between the parts: "a" and "a/" both give "a/b" for name "b", while an
  // empty dir gives the bare name.
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Decoding: every value of the manifest is a text or null.
Error DecodeText(const nlohmann::json& obj, const char* key, const std::string& where,
                 std::string& out) {
  auto it = obj.find(key);
  // A missing or null key leaves `out` as it was, so the field keeps its default.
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
  // Points into `obj`, so the result is usable only while `obj` lives.
  return &*it;
}

Error DecodeSums(const nlohmann::json& obj, osSHA384Sum& sums) {
  for (const PlatformBuild& b : kBuilds) {
    // Stops at the first digest that is not a text; the digests decoded before it stay written
    // into `sums`.
    if (Error err = DecodeText(obj, b.digestKey, "\"cli\".\"sha384sums\".", sums.*b.sum); err) {
      return err;
    }
  }
  return {};
}

Error DecodeManifest(const nlohmann::json& root, artifactManifest& m) {
  // A JSON null yields a manifest with every field at its default and no error. Otherwise "app",
  // "cli" and "published" are decoded in that order, and the first error is returned with the
  // earlier fields already filled in.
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

// Writes a response body into a file that is created (or truncated) only once
// the transfer delivers its first piece or completes, so a server that cannot
// be reached leaves the cached copy untouched.
class FileSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  ~FileSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Opens the file on the first piece. A short write only drops the bytes written and goes round
  // again, so a 10-byte piece written 4 bytes at a time ends after three writes; EINTR is retried.
  Error Write(std::string_view piece) {
    if (Error err = Open(); err) return err;
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::PathError("write", path_, errno);
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Error Close() {
    // Opening here means a transfer that delivers no bytes still creates or truncates the file,
    // leaving it empty.
    if (Error err = Open(); err) return err;
    // fd_ is cleared before close so the destructor never closes the descriptor a second time,
    // even when close fails.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return platform::PathError("close", path_, errno);
    return {};
  }

 private:
  Error Open() {
    if (fd_ >= 0) return {};
    // O_TRUNC empties any existing cached copy at this point, not when the sink is built; the 0666
    // mode is narrowed by the process umask.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return platform::PathError("open", path_, errno);
    return {};
  }

  std::string path_;
  int fd_ = -1;
};

// GETs `url` into the file at `path`, whatever the response's status.
Error DownloadTo(httpClient& client, const std::string& url, const std::string& path) {
  FileSink sink(path);
  // Every piece is written as it arrives, whatever the HTTP status; Close runs only when Get
  // succeeds, and otherwise the destructor releases the descriptor.
  auto response = client.Get(url, [&sink](std::string_view piece) { return sink.Write(piece); });
  if (!response) return response.error();
  return sink.Close();
}

}  // namespace

Result<artifactManifest> parseManifest(std::string_view json) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return Fail(Error::New(fmt::format("invalid manifest: {}", what)));
  }
  artifactManifest m;
  if (Error err = DecodeManifest(root, m); err) return Fail(err);
  return m;
}

std::string manifestJSON(const artifactManifest& m) {
  // ordered_json keeps insertion order, so the output reads app, cli, published, with the digests
  // in kBuilds order.
  nlohmann::ordered_json sums = nlohmann::ordered_json::object();
  for (const PlatformBuild& b : kBuilds) sums[b.digestKey] = m.CLI.SHA384Sums.*b.sum;
  nlohmann::ordered_json j = {
      {"app", {{"version", m.App.Version}, {"sha384sum", m.App.SHA384Sum}, {"path", m.App.Path}}},
      {"cli", {{"version", m.CLI.Version}, {"sha384sums", sums}}},
      {"published", m.Published},
  };
  // Compact output; invalid UTF-8 in a field is replaced rather than making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string getClISHA384(const artifactManifest& m) {
  const std::string key = buildPlatformKey();
  for (const PlatformBuild& b : kBuilds) {
    // Matches the running platform's key against each row's link key; an unlisted platform gets an
    // empty digest.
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

// Hashes the file in 64 KiB reads, retrying EINTR and closing the descriptor on the success and
// failure paths alike.
Result<std::string> computeSHA384Sum(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = platform::PathError("open", path, errno);
    log::Trace().Err(err).Msg(fmt::format("unable to open file {}", path));
    return Fail(err);
  }
  platform::Sha384 hash;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = platform::PathError("read", path, errno);
      ::close(fd);
      log::Trace().Err(err).Msg(fmt::format("unable to copy file {}", path));
      return Fail(err);
    }
    if (n == 0) break;
    hash.Update(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return hash.HexDigest();
}

Cache::Cache(std::string artifactsURL, std::string cacheDir, std::unique_ptr<httpClient> client,
             std::string executablePath)
    : artifactsURL_(std::move(artifactsURL)),
      cacheDir_(std::move(cacheDir)),
      httpClient_(std::move(client)),
      executablePath_(std::move(executablePath)) {
  while (!artifactsURL_.empty() && artifactsURL_.back() == '/') artifactsURL_.pop_back();
}

Result<artifactManifest> Cache::parseCachedManifest() {
  auto raw = platform::ReadFile(JoinPath(cacheDir_, kManifestFile));
  if (!raw) return Fail(raw.error());
  log::Trace().Msg(fmt::format("Cached raw manifest: [{}]", *raw));
  return parseManifest(*raw);
}

Result<artifactManifest> Cache::downloadAndCacheManifest() {
  const std::string url = fmt::format("{}/v2/manifest.json", artifactsURL_);
  log::Trace().Msg(fmt::format("Downloading manifest at [{}]", url));
  // The manifest is written straight over the cached copy, then parsed back from disk, so what is
  // returned is exactly what is now cached.
  if (Error err = DownloadTo(*httpClient_, url, JoinPath(cacheDir_, kManifestFile)); err) {
    return Fail(err);
  }
  return parseCachedManifest();
}

Result<std::string> Cache::getCachedWebAppSHA384Sum() {
  return computeSHA384Sum(JoinPath(cacheDir_, kWebAppFile));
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
  // An empty string means the running tool already matches the published one; any other success
  // value is the download link.
  if (*current == latest) return std::string();
  return getCliDownloadLink();
}

Result<std::string> Cache::GetLatestOrCachedWebAppPath() {
  const std::string zipPath = JoinPath(cacheDir_, kWebAppFile);
  log::Trace().Msg(fmt::format("Cached manifest path: [{}]", zipPath));
  auto manifest = downloadAndCacheManifest();
  if (!manifest) {
    log::Warn().Err(manifest.error())
        .Msg("Unable to download latest manifest file, will use cached (if it exists).");
    // Only reached when the download or its decoding failed; if the cached copy cannot be read or
    // decoded either, that error is returned.
    manifest = parseCachedManifest();
    if (!manifest) return Fail(manifest.error());
  }
  log::Trace().Str("manifest", manifestJSON(*manifest)).Msg("parsed manifest");

  // An archive that cannot be hashed counts as having an empty digest.
  const std::string cachedSum = getCachedWebAppSHA384Sum().value_or("");
  log::Trace().Msg(fmt::format("cached web app sha384sum: {}", cachedSum));
  if (cachedSum == manifest->App.SHA384Sum) return zipPath;

  log::Trace().Msg(
      "cached web app sha384sum did not match latest web app sha384sum, will download new webapp");
  return downloadAndCacheWebApp(manifest->App.Path, manifest->App.SHA384Sum);
}

Result<std::string> Cache::downloadAndCacheWebApp(const std::string& appPath,
                                                  const std::string& wantSum) {
  const std::string url = fmt::format("{}/{}", artifactsURL_, appPath);
  const std::string downloadPath = JoinPath(cacheDir_, kDownloadFile);
  const std::string zipPath = JoinPath(cacheDir_, kWebAppFile);
  log::Trace().Msg(fmt::format("Downloading web app at [{}]", url));
  // Each failure from here on removes the side file, so the cached previews.zip is replaced only
  // by a download whose digest matched.
  if (Error err = DownloadTo(*httpClient_, url, downloadPath); err) {
    platform::RemoveAll(downloadPath);
    return Fail(err);
  }
  auto gotSum = computeSHA384Sum(downloadPath);
  if (!gotSum) {
    platform::RemoveAll(downloadPath);
    return Fail(gotSum.error());
  }
  log::Trace().Msg(
      fmt::format("downloaded web app sha384sum: {}. latestManifest: {}", *gotSum, wantSum));
  if (*gotSum != wantSum) {
    platform::RemoveAll(downloadPath);
    return Fail(Error::New("hash (SHA384) of latest does not match"));
  }
  // A rename replaces the archive in one step, so an interrupted install never
  // leaves a damaged previews.zip behind.
  if (::rename(downloadPath.c_str(), zipPath.c_str()) != 0) {
    Error err = platform::PathError("rename", downloadPath, errno);
    platform::RemoveAll(downloadPath);
    return Fail(err);
  }
  return zipPath;
}

Result<std::string> Cache::GetCachedWebAppPath() {
  // Checks only that the archive exists, not that its digest matches any manifest.
  if (cacheDir_.empty()) return Fail(Error::New("cache directory is not set"));
  const std::string zipPath = JoinPath(cacheDir_, kWebAppFile);
  if (auto info = platform::Stat(zipPath); !info) {
    return Fail(Error::Wrapped(
        fmt::format("error accessing cached webapp path: {}", info.error().message()), info.error()));
  }
  return zipPath;
}

Result<std::unique_ptr<Cache>> NewCache(const std::string& artifactsURL) {
  return NewCache(artifactsURL, CacheOptions{});
}

Result<std::unique_ptr<Cache>> NewCache(const std::string& artifactsURL, CacheOptions options) {
  std::string dir = options.cacheDir;
  // With no folder given, the cache lives under the platform's temporary folder, created with any
  // missing parents.
  if (dir.empty()) dir = JoinPath(platform::TempDir(), kCacheDirName.data());
  if (Error err = platform::MkdirAll(dir, 0777); err) return Fail(err);
  log::Trace().Msg(fmt::format("Cache directory is: [{}]", dir));
  std::unique_ptr<httpClient> client = std::move(options.client);
  // With no client given, a curl client is made with the options' timeout.
  if (!client) client = platform::NewCurlHttpClient(options.httpTimeout);
  return std::make_unique<Cache>(artifactsURL, std::move(dir), std::move(client),
                                 std::move(options.executablePath));
}

}  // namespace previews
