// The page's files, served by the shell at the root of the page's origin.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarvo::desktop {

struct Asset {
  std::string_view content_type;
  std::string_view data;  // not owned: the bytes live as long as the program
};

class Assets {
 public:
  // Adds the file at path (relative, "/"-separated: "assets/index.js").
  void add(std::string path, std::string_view data);
  // The file that answers a request path ("/" is index.html), or null.
  const Asset* find(std::string_view request_path) const;
  bool has(std::string_view path) const { return files_.contains(path); }

 private:
  std::map<std::string, Asset, std::less<>> files_;
};

// The media type a file is served with, from its name's extension.
std::string_view ContentTypeFor(std::string_view path);

// The page built into this executable; empty when the build had none.
Assets EmbeddedAssets();

}  // namespace tarvo::desktop
