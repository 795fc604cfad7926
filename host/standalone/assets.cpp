/*
 * Picks a Content-Type from the text after the last dot of a path, comparing it exactly with a
 * fixed list of extensions.
 */
#include "host/standalone/assets.h"

namespace standalone {

std::string_view ContentTypeFor(std::string_view path) {
  // The search spans the whole path: "static/board.js.map" yields "map", while "v1.2/readme"
  // yields "2/readme", which matches nothing below.
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "ico") return "image/x-icon";
  if (ext == "webp") return "image/webp";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "wasm") return "application/wasm";
  // Upper-case extensions such as "PNG" also end here, since the comparisons are case-sensitive.
  return "application/octet-stream";
}

}  // namespace standalone
