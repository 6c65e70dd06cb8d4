/*
 * Keeps the page's files in a map from relative path to media type and bytes. add labels each file
 * with the type ContentTypeFor picks from its name's ending, and find turns a request path into
 * that map key.
 */
#include "desktop/assets.h"

#include <array>
#include <utility>

namespace tarvo::desktop {

void Assets::add(std::string path, std::string_view data) {
  const std::string_view type = ContentTypeFor(path);
  // A path added twice keeps the later bytes and type.
  files_.insert_or_assign(std::move(path), Asset{type, data});
}

const Asset* Assets::find(std::string_view request_path) const {
  if (request_path.empty() || request_path.front() != '/') return nullptr;
  // Drops the leading slash, so "/assets/index.js" looks up "assets/index.js", and a bare "/"
  // becomes index.html.
  std::string_view path = request_path.substr(1);
  if (path.empty()) path = "index.html";
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : types)
    if (path.ends_with(ext)) return type;
  // A name with no listed ending, or with no extension at all, gets this type.
  return "application/octet-stream";
}

}  // namespace tarvo::desktop
