#include <cstddef>
#include <cstdint>
#include <string_view>

#include "accountsconfig/accounts_config.h"
#include "accountsconfig/internal.h"
#include "accountsconfig/json_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!accountsconfig::CheckJSONSyntax(text)) (void)accountsconfig::compactJSON(text);
  (void)accountsconfig::RepositoryFilePath("/repo", text);
  return 0;
}
