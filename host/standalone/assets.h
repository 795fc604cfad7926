// The board page's files, built into the binary from host/standalone/web/.
#pragma once

#include <string_view>

namespace standalone {

struct Asset {
  std::string_view path;  // below web/, such as "index.html" or "static/board.js"
  std::string_view data;
};

// The file at `path`, or nullptr.
const Asset* FindAsset(std::string_view path);

// The Content-Type for a file name.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace standalone
