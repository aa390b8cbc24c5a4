// Small file-system helpers over POSIX: lexical clean-up and joins of
// "/"-separated paths, temporary folders, whole-file writes with a creation
// mode, opening regular files, examining a path, listing folders, removing
// trees, and a buffered reader for console lines.
//
// Errors read as the operating system's own ("stat /x: no such file or
// directory"): the operation, the path, then the lower-case system text. A
// path that does not exist gives an error of kind kNotExist. All functions are
// safe to call from any thread; a BufferedReader is used by one thread at a
// time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

inline constexpr std::string_view kNotExist = "not_exist";
// The process or the system has no file descriptor left (EMFILE, ENFILE).
inline constexpr std::string_view kTooManyFiles = "too_many_files";
// The end of a BufferedReader's input.
inline constexpr std::string_view kEOF = "EOF";

// The system's text for an errno value, lower-cased as in "no such file or
// directory".
std::string ErrnoText(int err);
// The errno value behind a PathError, kept as its detail (Find<Errno>).
struct Errno {
  int value;
};

// "<op> <path>: <errno text>", of kind kNotExist for ENOENT and kTooManyFiles
// for EMFILE and ENFILE.
Error PathError(std::string_view op, std::string_view path, int err);

// Lexical clean-up of a "/"-separated path: repeated separators collapsed,
// "." elements dropped, ".." elements resolved (".." above the root stays at
// the root), no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins two path parts with a separator and cleans the result; empty parts
// are left out, and two empty parts give "".
std::string JoinPath(std::string_view a, std::string_view b);
// The folder that holds `path`, by its last separator alone (no clean-up):
// "a/b" gives "a", "/a" gives "/", a name without a separator gives ".".
std::string ParentDir(const std::string& path);

// The system's temporary folder: TMPDIR when set (without trailing
// separators), else /tmp.
std::string TempDir();

// Creates a new folder in the system's temporary folder whose name is
// `pattern` followed by a random part, and gives its path.
Result<std::string> MakeTempDir(std::string_view pattern);

// Creates the folder and any missing parents with `mode` (before the umask).
Error MkdirAll(const std::string& path, mode_t mode);

// Writes `data` to `path`, creating the file with `mode` (before the umask) or
// truncating an existing one.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes `data` to a new file beside `path` (created with `mode` before the
// umask) and renames it over `path`, so that a reader finds the old file
// whole, the new one whole, or none: never a part of either. A failed write
// leaves nothing of its own behind.
Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode);
// The same for a text held in pieces, written one after another.
Error ReplaceFile(const std::string& path, const std::vector<std::string>& pieces, mode_t mode);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Opens a regular file for reading without following a link at its last
// component and without waiting on a pipe; anything else is refused with
// "<op> <path>: not a regular file".
Result<UniqueFd> OpenRegularNoFollow(const std::string& path, std::string_view op);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a real folder, not a link to one
  bool is_symlink = false;
  bool is_regular = false;  // a plain file; pipes, sockets and devices are none of the three
};

// The entries of a folder (without "." and ".."), sorted by name in byte
// order. Symbolic links are reported as links, not followed; an entry removed
// while the folder is read is left out. Errors: "open <path>: ...",
// "readdirent <path>: ..." and "lstat <path>/<name>: ...".
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Removes the path and everything below it; a missing path is no error. It
// holds one folder open at a time, goes on past an entry it cannot remove,
// and its error names the first entry that stayed.
Error RemoveAll(const std::string& path);

// Unlinks the files below the folder `dir` (links are files here, never
// followed) on `threads` threads at once, and leaves the folders and what
// could not be removed to RemoveAll. A disk that takes its time over each
// removal (files just flushed) gets through several at once: 20,000 such
// files took 8.6 s on eight threads where one thread took 70 s. Runs on the
// caller alone when no thread can be had. `beforeFolder`, when given, is
// called before each folder is read (and may wait, to pause the removal).
void UnlinkFilesInParallel(const std::string& dir, int threads,
                           const std::function<void()>& beforeFolder = {});

// Whether the clean absolute path `path` is `dir` or lies below it; a
// sibling that merely begins with the same letters ("/a/assets-more" for
// "/a/assets") is not below it.
bool PathWithin(std::string_view dir, std::string_view path);

// Where the kernel says an open descriptor is ("" when it cannot say).
std::string DescriptorPath(int fd);

// Opens `rel` below the folder `dirfd` refers to, refusing in the same step
// any resolution that leaves it: a ".." above it, an absolute name, or a link
// at any depth that points outside fail with EXDEV. Where the kernel has no
// openat2, the opened file's real location is compared with the folder's
// instead. On failure the descriptor is empty and errno tells why. O_CLOEXEC
// is always added.
UniqueFd OpenBeneath(int dirfd, const char* rel, int flags);

// Faults a test puts into the file-system helpers, as a kernel or a file
// system would give them.
struct FsFaults {
  // The kernel has no openat2: OpenBeneath opens, then compares the opened
  // file's real location with the folder's.
  bool noOpenat2 = false;
  // Unlink and Rmdir refuse with this errno (0: they do not), as a folder
  // of another owner or a read-only share would, root or not.
  int refuseRemoval = 0;
};

// unlink(2) and rmdir(2), with the test's faults: 0, or the errno value.
int Unlink(const std::string& path);
int Rmdir(const std::string& path);

// Puts `faults` in force until it goes, then those before it. Made and
// ended by a test's own thread while no other thread uses the helpers.
class ScopedFsFaults {
 public:
  explicit ScopedFsFaults(FsFaults faults);
  ~ScopedFsFaults();
  ScopedFsFaults(const ScopedFsFaults&) = delete;
  ScopedFsFaults& operator=(const ScopedFsFaults&) = delete;

 private:
  FsFaults before_;
};

// Whether `path` is a symbolic link that, followed to its end, leads to a
// place outside the folder holding it (a repository's own "static" linked to
// "/", say). A link that leads nowhere, a link inside and anything that is
// not a link give false.
bool LinkLeadsOutside(const std::string& path);

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point mod_time;
};

// Examines a path, following symbolic links. A path holding a NUL byte is
// invalid (it would name a shorter path to the system).
Result<FileInfo> Stat(const std::string& path);

// A reader with a buffer of its own over a file descriptor that it does not
// own (standard input in the tool).
class BufferedReader {
 public:
  explicit BufferedReader(int fd, std::size_t buffer_size = 4096);

  // Reads up to and including the next `delim`. At the end of input the
  // error is of kind kEOF with text "EOF" (a partial line is dropped then);
  // a read failure gives the system's error.
  Result<std::string> ReadString(char delim);

 private:
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace platform
