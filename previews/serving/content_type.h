// The content type of a served file: by its name's extension, else guessed
// from its first bytes.
#pragma once

#include <string>
#include <string_view>

namespace previews {

// The content type for a file name's extension, or "" when unknown.
std::string contentTypeByExtension(std::string_view name);
// The content type guessed from a file's first bytes.
std::string sniffContentType(std::string_view head);

}  // namespace previews
