// Parses NUL-separated arguments with the tool's options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/flags/flags.h"

// Splits the input at each zero byte into arguments, starting from one empty argument. Every
// argument, the first included, goes to Parse.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back(); else args.back() += static_cast<char>(data[i]);
  }
  platform::flags::FlagSet fs("previews");
  // The same options as a real command line, so the fuzzer reaches every option type and the
  // back-quote naming in the usage text.
  fs.String("download-url", "https://artifacts.example", "Alternate location");
  fs.String("input", ".", "Path to the `content` repository");
  fs.String("assets", "", "Path to supplementary `assets`");
  fs.Int("port", 8080, "Port");
  fs.Bool("debug", false, "Verbose");
  fs.Bool("version", false, "Version");
  fs.Bool("disable-refresh", false, "No refresh");
  // The usage text is built only when Parse fails, as a caller would print it then.
  if (fs.Parse(args)) (void)fs.UsageText();
  return 0;
}
