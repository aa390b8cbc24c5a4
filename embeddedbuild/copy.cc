#include "embeddedbuild/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// Copies every byte of in to out, in the kernel where it can.
platform::Error copyBytes(int in, int out, const std::string& src, const std::string& dst) {
  bool kernel_copy = true;
  bool copied = false;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) {
        copied = true;
        continue;
      }
      // Some file systems answer 0 at once for files they cannot copy in
      // the kernel; only plain reads can tell that from an empty file.
      if (n == 0 && copied) return {};
      if (n == 0) {
        kernel_copy = false;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return pathError("write", dst, errno);
      }
      kernel_copy = false;
    }
    char buf[65536];
    ssize_t n = ::read(in, buf, sizeof buf);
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
  }
}

}  // namespace

platform::Error copyFile(const std::string& src, const std::string& dst) {
  if (platform::Error err = mkdirAll(parentOf(dst), 0740)) return err;
  auto opened = openRegular(src);
  if (!opened) return opened.error();
  int in = *opened;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    platform::Error err = pathError("open", dst, errno);
    ::close(in);
    return err;
  }
  platform::Error err = copyBytes(in, out, src, dst);
  if (!err && ::fsync(out) != 0) err = pathError("sync", dst, errno);
  if (!err) {
    struct stat st;
    if (::fstat(in, &st) != 0) {
      err = pathError("stat", src, errno);
    } else if (::fchmod(out, st.st_mode & 07777) != 0) {
      err = pathError("chmod", dst, errno);
    }
  }
  ::close(in);
  // A failed close can mean lost data, so it wins over success and over an
  // earlier failure.
  if (::close(out) != 0) err = pathError("close", dst, errno);
  return err;
}

platform::Error copyDir(const std::string& src, const std::string& dst) {
  return copyDir(src, dst, nullptr);
}

platform::Error copyDir(const std::string& src_in, const std::string& dst_in, FileCopier* copier) {
  std::string src = cleanPath(src_in);
  std::string dst = cleanPath(dst_in);
  struct stat st;
  if (platform::Error err = statPath(src, &st)) return err;
  if (!S_ISDIR(st.st_mode)) return platform::Error::New("source is not a directory");
  struct stat dst_st;
  if (::stat(dst.c_str(), &dst_st) == 0) return platform::Error::New("destination already exists");
  if (errno != ENOENT) return pathError("stat", dst, errno);
  if (platform::Error err = mkdirAll(dst, st.st_mode & 07777)) return err;
  auto entries = listDir(src);
  if (!entries) return entries.error();
  for (const DirEntry& e : *entries) {
    std::string from = src + "/" + e.name;
    std::string to = dst + "/" + e.name;
    platform::Error err;
    // Links, pipes, sockets and devices are not copied.
    if (!e.is_dir && !e.is_regular) continue;
    if (e.is_dir) {
      err = copyDir(from, to, copier);
    } else if (copier != nullptr) {
      copier->Submit(from, to);
      err = copier->failed();
    } else {
      err = copyFile(from, to);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace embeddedbuild
