// A local artifact server for development and tests: serves one folder,
// read-only, on 127.0.0.1.
//
//   artifact_server -root DIR -port N
//
// Port 0 picks a free port. One line is printed on standard output once the
// server is listening; it runs until it is interrupted.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

httplib::Server* g_server = nullptr;

void Stop(int) {
  if (g_server != nullptr) g_server->stop();
}

int Usage(const char* prog, const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  std::fprintf(stderr, "Usage: %s -root DIR -port N\n", prog);
  return 2;
}

// Accepts "-name value", "--name value" and "-name=value".
bool TakeOption(int argc, char** argv, int& i, std::string_view name, std::string& value) {
  std::string_view arg = argv[i];
  if (arg.starts_with("--")) arg.remove_prefix(1);
  if (!arg.starts_with('-') || arg.substr(1, name.size()) != name) return false;
  std::string_view rest = arg.substr(1 + name.size());
  if (rest.starts_with('=')) {
    value = rest.substr(1);
    return true;
  }
  if (!rest.empty() || i + 1 >= argc) return false;
  value = argv[++i];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string port_text;
  for (int i = 1; i < argc; ++i) {
    if (TakeOption(argc, argv, i, "root", root) || TakeOption(argc, argv, i, "port", port_text)) {
      continue;
    }
    return Usage(argv[0], std::string("unknown or incomplete argument: ") + argv[i]);
  }
  if (root.empty() || port_text.empty()) return Usage(argv[0], "-root and -port are required");
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  if (end == port_text.c_str() || *end != '\0' || port < 0 || port > 65535) {
    return Usage(argv[0], "invalid port: " + port_text);
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return Usage(argv[0], "not a folder: " + root);

  httplib::Server server;
  // The mount point answers only GET and HEAD and refuses paths with "..".
  if (!server.set_mount_point("/", root)) return Usage(argv[0], "cannot serve " + root);

  int bound = static_cast<int>(port);
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", bound)) {
    bound = -1;
  }
  if (bound < 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%ld\n", port);
    return 1;
  }
  g_server = &server;
  std::signal(SIGINT, Stop);
  std::signal(SIGTERM, Stop);
  std::printf("artifact server listening on http://127.0.0.1:%d serving %s\n", bound, root.c_str());
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
