#include "embeddedbuild/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "embeddedbuild/build_record.h"
#include "embeddedbuild/copier.h"
#include "embeddedbuild/fs.h"

namespace embeddedbuild {
namespace {

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies up to `len` bytes from in's position to out's, or up to in's end
// when it comes first; in the kernel while `kernel` holds, which it stops
// doing for good where the kernel cannot copy these files.
platform::Error copyRange(int in, int out, off_t len, bool& kernel, const std::string& src,
                          const std::string& dst) {
  bool copied = false;
  while (len > 0) {
    const size_t want = static_cast<size_t>(std::min<off_t>(len, 1 << 30));
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (n > 0) {
        copied = true;
        len -= n;
        continue;
      }
      // Some file systems answer 0 at once for files they cannot copy in
      // the kernel; only plain reads can tell that from the end of the file.
      if (n == 0 && copied) return {};
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return pathError("write", dst, errno);
      }
      kernel = false;
    }
    char buf[65536];
    ssize_t n = ::read(in, buf, std::min(want, sizeof buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", src, errno);
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return pathError("write", dst, errno);
      }
      done += w;
    }
    len -= n;
  }
  return {};
}

// Copies in to out, leaving out the holes of a sparse source, so that a
// large file that is mostly holes takes no more room in the build than in
// the repository.
platform::Error copyBytes(int in, int out, const struct stat& st, const std::string& src,
                          const std::string& dst) {
  constexpr off_t kAll = std::numeric_limits<off_t>::max();
  bool kernel = true;
  // As many blocks as bytes: no hole to look for. Nor can holes be left in
  // a destination that cannot seek.
  if (st.st_blocks * 512 >= st.st_size || ::lseek(out, 0, SEEK_CUR) < 0) {
    return copyRange(in, out, kAll, kernel, src, dst);
  }
  off_t off = 0;
  for (;;) {
    const off_t data = ::lseek(in, off, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    // A file system that cannot tell where the holes are: copy it whole.
    if (data < 0 && off == 0) return copyRange(in, out, kAll, kernel, src, dst);
    if (data < 0) return pathError("seek", src, errno);
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return pathError("seek", src, errno);
    if (::lseek(in, data, SEEK_SET) < 0) return pathError("seek", src, errno);
    if (::lseek(out, data, SEEK_SET) < 0) return pathError("seek", dst, errno);
    if (platform::Error err = copyRange(in, out, hole - data, kernel, src, dst)) return err;
    off = hole;
  }
  // A hole at the end is no data to copy, but it is part of the size.
  const off_t size = ::lseek(in, 0, SEEK_END);
  if (size < 0) return pathError("seek", src, errno);
  if (::ftruncate(out, size) != 0) return pathError("truncate", dst, errno);
  return {};
}

// Bytes written into a pipe or a device that stands at the destination are
// no copy; a flush would have failed there too.
platform::Error landedInFile(int out, const std::string& dst) {
  struct stat st;
  if (::fstat(out, &st) != 0) return pathError("stat", dst, errno);
  if (S_ISREG(st.st_mode)) return {};
  return platform::Error::WithKind(std::string(kNotRegular),
                                   "write " + dst + ": not a regular file");
}

}  // namespace

platform::Error buildStopped(const std::stop_token& stop) {
  if (!stop.stop_requested()) return {};
  return platform::Error::WithKind(std::string(kStopped), "build stopped");
}

platform::Error copyFile(const std::string& src, const std::string& dst, std::string_view floor,
                         bool flush, platform::FileRead* read) {
  if (platform::Error err = mkdirAll(parentOf(dst), 0740, floor)) return err;
  auto opened = openRegular(src);
  if (!opened) return opened.error();
  const platform::UniqueFd in = std::move(*opened);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return pathError("stat", src, errno);
  platform::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return pathError("open", dst, errno);
  platform::Error err = copyBytes(in.get(), out.get(), st, src, dst);
  if (!err && read != nullptr) *read = readOf(in.get(), platform::FileStateOf(st));
  if (!err && flush && ::fsync(out.get()) != 0) err = pathError("sync", dst, errno);
  if (!err && !flush) err = landedInFile(out.get(), dst);
  if (!err && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = pathError("chmod", dst, errno);
  // A failed close can mean lost data, so it wins over success and over an
  // earlier failure.
  if (const int close_err = out.Close(); close_err != 0) err = pathError("close", dst, close_err);
  // A part of the file must never be served as the whole of it, and on a
  // full disk it holds the room that the rest of the build needs.
  if (err) ::unlink(dst.c_str());
  return err;
}

namespace {

// Makes `dir` below `floor`, removing a file of an earlier build that stands
// where one of its folders goes.
platform::Error makeFolderClearing(const std::string& dir, mode_t mode, std::string_view floor) {
  platform::Error err = mkdirAll(dir, mode, floor);
  if (!err) return err;
  for (std::size_t at = floor.size() + 1; at < dir.size();) {
    std::size_t slash = dir.find('/', at);
    if (slash == std::string::npos) slash = dir.size();
    const std::string part = dir.substr(0, slash);
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::unlink(part.c_str()) != 0) return pathError("remove", part, errno);
      return mkdirAll(dir, mode, floor);
    }
    at = slash + 1;
  }
  return err;
}

}  // namespace

platform::Error replaceFile(const std::string& src, const std::string& dst,
                            const BuildHistory& history, std::string_view floor,
                            platform::FileRead* read) {
  if (platform::Error err = makeFolderClearing(parentOf(dst), 0740, floor)) return err;
  const std::string incoming = history.incomingName();
  platform::Error err = copyFile(src, incoming, floor, /*flush=*/false, read);
  if (!err) err = replaceWith(incoming, dst);
  if (err) (void)::unlink(incoming.c_str());
  return err;
}

namespace {

// One copyDir: the walk, and the folders whose mode waits for their files.
class treeCopy {
 public:
  explicit treeCopy(FileCopier* copier) : copier_(copier) {
    if (copier_ != nullptr) {
      floor_ = copier_->floor();
      history_ = copier_->history();
    }
  }
  // The queued copies refer to the group, also when the walk throws.
  ~treeCopy() {
    if (copier_ != nullptr) copier_->Wait(group_);
  }
  treeCopy(const treeCopy&) = delete;
  treeCopy& operator=(const treeCopy&) = delete;

  platform::Error copyTree(const std::string& src, const std::string& dst);
  // Waits for the copies and gives the folders their modes.
  platform::Error finish(platform::Error walk_error);

 private:
  platform::Error copyOne(const std::string& src, const std::string& dst);
  platform::Error makeFolder(const std::string& dst, mode_t mode);
  // What mkdir makes of `mode` (the umask applied), learnt from a folder
  // made in the incoming folder.
  platform::Result<mode_t> modeOfNewFolder(mode_t mode);

  struct folderMode {
    std::string path;
    mode_t mode;
  };
  FileCopier* copier_;
  const BuildHistory* history_ = nullptr;  // the copier's
  std::string floor_;  // folders are made only below it (empty: anywhere)
  FileCopier::Group group_;
  std::vector<folderMode> modes_;  // in the order the folders were made
};

platform::Error treeCopy::copyOne(const std::string& src, const std::string& dst) {
  if (copier_ == nullptr) return copyFile(src, dst);
  copier_->Submit(group_, src, dst);
  return copier_->failed(group_);
}

platform::Error treeCopy::copyTree(const std::string& src, const std::string& dst) {
  if (copier_ != nullptr) {
    if (platform::Error err = buildStopped(copier_->stopToken())) return err;
  }
  struct stat st;
  if (platform::Error err = statPath(src, &st)) return err;
  if (!S_ISDIR(st.st_mode)) return platform::Error::New("source is not a directory");
  // A folder that its owner may not write (0500) is made writable, so that
  // its files can go in, and gets its mode once they are in.
  const mode_t mode = st.st_mode & 07777;
  if (platform::Error err = makeFolder(dst, mode)) return err;
  struct stat dst_st;
  if ((mode & S_IRWXU) != S_IRWXU) {
    if (platform::Error err = statPath(dst, &dst_st)) return err;
    // What mkdir made of the mode (the umask applied), less the added bits.
    modes_.push_back({dst, static_cast<mode_t>(dst_st.st_mode & 07777 & ~(S_IRWXU & ~mode))});
  }
  auto entries = platform::ListDir(src);
  if (!entries) return entries.error();
  for (const platform::DirEntry& e : *entries) {
    // Links, pipes, sockets and devices are not copied.
    if (!e.is_dir && !e.is_regular) continue;
    std::string from = src + "/" + e.name;
    std::string to = dst + "/" + e.name;
    platform::Error err = e.is_dir ? copyTree(from, to) : copyOne(from, to);
    if (err) return err;
  }
  return {};
}

platform::Error treeCopy::makeFolder(const std::string& dst, mode_t mode) {
  struct stat dst_st;
  const bool reusing = history_ != nullptr && history_->reusing();
  if (!reusing) {
    if (::stat(dst.c_str(), &dst_st) == 0) {
      return platform::Error::New("destination already exists");
    }
    if (errno != ENOENT) return pathError("stat", dst, errno);
    return mkdirAll(dst, mode | S_IRWXU, floor_);
  }
  if (BuildRecord* record = history_->record()) record->AddFolder(history_->relOf(dst));
  if (::lstat(dst.c_str(), &dst_st) != 0 || !S_ISDIR(dst_st.st_mode)) {
    // A file of the build before where this one has a folder.
    return makeFolderClearing(dst, mode | S_IRWXU, floor_);
  }
  // The earlier build's folder: its mode becomes what a new one would get.
  auto fresh = modeOfNewFolder(mode | S_IRWXU);
  if (!fresh) return fresh.error();
  if ((dst_st.st_mode & 07777) == *fresh) return {};
  if (::chmod(dst.c_str(), *fresh) != 0) return pathError("chmod", dst, errno);
  return {};
}

platform::Result<mode_t> treeCopy::modeOfNewFolder(mode_t mode) {
  const std::string probe = history_->incomingName();
  if (platform::Error err = mkdirAll(probe, mode, floor_)) return platform::Fail(err);
  struct stat st;
  platform::Error err = statPath(probe, &st);
  (void)::rmdir(probe.c_str());
  if (err) return platform::Fail(err);
  return static_cast<mode_t>(st.st_mode & 07777);
}

platform::Error treeCopy::finish(platform::Error walk_error) {
  // Every copy went before the walk's failure, so a failed copy came first.
  if (copier_ != nullptr) {
    if (platform::Error err = copier_->Wait(group_).error) return err;
  }
  if (walk_error) return walk_error;
  // Deepest first: a folder whose owner may not search it would shut off
  // the folders below it.
  for (auto it = modes_.rbegin(); it != modes_.rend(); ++it) {
    if (::chmod(it->path.c_str(), it->mode) != 0) return pathError("chmod", it->path, errno);
  }
  return {};
}

}  // namespace

platform::Error copyDir(const std::string& src, const std::string& dst) {
  return copyDir(src, dst, nullptr);
}

platform::Error copyDir(const std::string& src, const std::string& dst, FileCopier* copier) {
  treeCopy copy(copier);
  return copy.finish(copy.copyTree(platform::CleanPath(src), platform::CleanPath(dst)));
}

}  // namespace embeddedbuild
