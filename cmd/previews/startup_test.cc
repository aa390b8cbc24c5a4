#include "cmd/previews/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "pelvarmodel/service.h"

namespace cmd_previews {
namespace {

TEST(StartupTest, RegistriesThenCatalogThenBuilderTables) {
  std::vector<std::string> ran;
  RunStartup({
      .InitFramework = [&] { ran.push_back("framework"); },
      .RegisterCatalog = [&] { ran.push_back("catalog"); },
      .InitBuilderTables = [&] { ran.push_back("builder tables"); },
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"framework", "catalog", "builder tables"}));
}

TEST(StartupTest, DefaultStepsRegisterTheCatalog) {
  RunStartup();
  const pelvarmodel::Service catalog = pelvarmodel::LookupService("ContentCatalog");
  EXPECT_EQ(catalog.Namespace(), "com.zorvane.vellora");
  EXPECT_EQ(catalog.Ops().size(), 39u);
  EXPECT_EQ(catalog.Assembly("com.zorvane.vellora").Shapes().size(), 153u);
}

// Runs `child` in a process of its own; gives its exit status (-1 when it
// did not exit).
int inChild(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string target(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Each standard descriptor closed at the start is /dev/null afterwards, the
// others are left as they were, and the next descriptor opened is past them.
TEST(StartupTest, ClosedStandardDescriptorsBecomeDevNull) {
  const std::vector<std::vector<int>> cases = {{1}, {0, 1}, {2}, {0, 1, 2}, {}};
  for (const std::vector<int>& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    const int status = inChild([&] {
      const std::string before = target(0);
      for (int fd : closed) ::close(fd);
      OpenMissingStandardDescriptors();
      for (int fd = 0; fd <= 2; ++fd) {
        const bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        if (wasClosed && target(fd) != "/dev/null") return 10 + fd;
        if (fd == 0 && !wasClosed && target(fd) != before) return 20;
      }
      return ::open("/dev/null", O_RDONLY) > 2 ? 0 : 30;
    });
    EXPECT_EQ(status, 0) << "closed: " << name;
  }
}

// A write to a console that has closed fails, and the process goes on.
TEST(StartupTest, AClosedConsoleEndsNothing) {
  const int status = inChild([] {
    IgnoreClosedConsole();
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    ::close(fds[0]);
    return ::write(fds[1], "x", 1) == -1 && errno == EPIPE ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace cmd_previews
