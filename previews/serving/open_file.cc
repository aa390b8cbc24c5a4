/*
 * Reads an exact span of a file by position, leaving the descriptor's shared offset untouched.
 */
#include "previews/serving/open_file.h"

#include <errno.h>
#include <unistd.h>

namespace previews {

bool readAt(int fd, std::int64_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    // A zero read means the file ended; out keeps only the bytes read.
    if (r <= 0) {
      out.resize(done);
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace previews
