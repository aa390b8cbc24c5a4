// The web-application cache: the last artifact manifest and the last preview
// web-application archive, kept in a folder of the system's temporary folder.
//
// The archive is downloaded again only when its SHA-384 digest differs from
// the manifest's, and a download replaces the cached archive only when its own
// digest equals the manifest's. Every download goes into a fresh temporary
// file of the cache folder and replaces the cached copy by a rename only once
// it arrived whole (and, for the archive, matched its digest), so that a
// broken transfer or a second instance of the tool never leaves a damaged
// copy. When the artifact server cannot be reached the cached manifest is
// read instead. The cache also tells whether the running
// executable differs from the published build of its platform.
//
// Threads: only the serve loop calls a Cache, during start-up; it keeps no
// state besides its folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_client.h"
#include "previews/webapp/cache_iface.h"

namespace previews {

// The HTTP client seam of the cache.
using httpClient = platform::HttpClient;

inline constexpr std::string_view kCacheDirName = "__qvl_preview_cli_cache__";
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::seconds(15);

// The largest bodies accepted from the artifact server; a longer one is
// refused and leaves the cached copy as it was.
struct DownloadLimits {
  std::uint64_t manifest = std::uint64_t{1} << 20;
  std::uint64_t webApp = std::uint64_t{512} << 20;
};

struct appManifestEntry {
  std::string Version;
  std::string SHA384Sum;  // "sha384sum"
  std::string Path;
};

// One digest per platform build of the tool.
struct osSHA384Sum {
  std::string Windows;     // "windows/quillbuild.exe"
  std::string Linux;       // "linux/quillbuild"
  std::string OSX;         // "osx/quillbuild"
  std::string WindowsArm;  // "windows_arm/quillbuild.exe"
  std::string LinuxArm;    // "linux_arm/quillbuild"
  std::string OSXArm;      // "osx_arm/quillbuild"
};

struct cliManifestEntry {
  std::string Version;
  osSHA384Sum SHA384Sums;  // "sha384sums"
};

struct artifactManifest {
  appManifestEntry App;  // "app"
  cliManifestEntry CLI;  // "cli"
  std::string Published;
};

// Decodes a manifest: every value is a text, unknown keys are ignored, missing
// keys and nulls leave their text empty, any other type is an error.
platform::Result<artifactManifest> parseManifest(std::string_view json);
// The manifest as a JSON object, for logging.
std::string manifestJSON(const artifactManifest& m);

// The digest of the tool's build for this platform.
std::string getClISHA384(const artifactManifest& m);

// The operating system and processor of this build, as "linux_amd64".
std::string buildPlatformKey();
// The path of the running executable, as the operating system gives it.
platform::Result<std::string> currentExecutablePath();
// The download link of the tool's build for `platformKey`, always below the
// default artifact server.
platform::Result<std::string> getCliDownloadLink(const std::string& platformKey = buildPlatformKey());

// A file's SHA-384 digest as 96 lower-case hexadecimal digits, read in pieces.
platform::Result<std::string> computeSHA384Sum(const std::string& path);

// What NewCache fixes and tests replace.
struct CacheOptions {
  // The cache folder; empty: kCacheDirName in the system's temporary folder.
  std::string cacheDir;
  // Empty: a libcurl client with httpTimeout.
  std::unique_ptr<httpClient> client;
  std::chrono::milliseconds httpTimeout = kDownloadTimeout;
  // The executable whose digest is compared; empty: the running one.
  std::string executablePath;
  DownloadLimits limits;
  // Makes the folder used for this run only, when both names of the cache
  // folder are taken (by calling its argument), and lists it with the
  // run's temporary folders so that it goes at the end with them. Empty:
  // the folder is made and kept.
  using FolderMaker = std::function<platform::Result<std::string>()>;
  std::function<platform::Result<std::string>(const FolderMaker&)> makeRunFolder;
};

// Makes the cache folder `dir` (missing parents with mode 0777, the folder
// itself with 0700) and checks that nobody else controls it: it must be a
// folder, not a link, owned by the running user and writable by nobody else.
platform::Error prepareCacheDir(const std::string& dir);

// Removes the download files in the cache folder `dir` that no running
// instance is writing (those left by a run that was interrupted or killed).
// NewCache calls it; what cannot be removed stays.
void removeStaleDownloads(const std::string& dir);

class Cache : public cacheIface {
 public:
  Cache(std::string artifactsURL, std::string cacheDir, std::unique_ptr<httpClient> client,
        std::string executablePath = "", DownloadLimits limits = {});

  platform::Result<std::string> CheckForNewToolVersion() override;
  platform::Result<std::string> GetLatestOrCachedWebAppPath() override;
  platform::Result<std::string> GetCachedWebAppPath() override;
  platform::Error RemoveCachedWebApp() override;

  const std::string& cacheDir() const { return cacheDir_; }

 private:
  platform::Result<artifactManifest> downloadAndCacheManifest();
  platform::Result<artifactManifest> parseCachedManifest();
  platform::Result<std::string> downloadAndCacheWebApp(const std::string& appPath,
                                                       const std::string& wantSum);
  platform::Result<std::string> getCachedWebAppSHA384Sum();
  platform::Result<std::string> getCurrentCLISHA384Sum();

  std::string artifactsURL_;
  std::string cacheDir_;
  std::unique_ptr<httpClient> httpClient_;
  std::string executablePath_;
  DownloadLimits limits_;
};

// The cache of the tool: its folder in the system's temporary folder, made
// and checked by prepareCacheDir; when that folder is not safe to use, the
// same name followed by "-" and the user's numeric id, made and checked the
// same way; when that is not safe either, a folder of a fresh name made by
// the tool (mode 0700) beside them, for this run only. The client has the
// 15-second time-out.
platform::Result<std::unique_ptr<Cache>> NewCache(const std::string& artifactsURL);
platform::Result<std::unique_ptr<Cache>> NewCache(const std::string& artifactsURL,
                                                  CacheOptions options);

}  // namespace previews
