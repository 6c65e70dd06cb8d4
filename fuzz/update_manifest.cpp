// Any manifest body either fails to decode or gives the page information
// whose texts are trimmed, whose digest is lower case, whose relative
// package address is put under the origin, which is available only with an
// address, a digest and a version that parses, and whose encoding reads
// back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "desktop/updater.h"

using namespace tarvo::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto m = DecodeUpdateManifest(body);
  if (!m) return 0;
  const UpdateSource source{.origin = "https://u.example", .version = "0.1.6", .dev_default = size % 2 == 0};
  const UpdateInfo info = InfoFromManifest(*m, source);
  for (std::string_view s : {std::string_view(info.latestVersion), std::string_view(info.notes),
                             std::string_view(info.sha256), std::string_view(info.publishedAt)})
    if (tarvo::trim_space(s) != s) std::abort();
  for (char c : info.sha256)
    if (c >= 'A' && c <= 'Z') std::abort();
  if (info.available && (info.downloadUrl.empty() || info.sha256.empty() || !ParseVersion(info.latestVersion)))
    std::abort();
  auto it = m->packages.find(std::string(kArchMember));
  if (it != m->packages.end() && tarvo::trim_space(it->second.url).starts_with('/') &&
      !info.downloadUrl.starts_with(source.origin + "/"))
    std::abort();
  auto json = tarvo::jsjson::Marshal(info);
  if (!json) std::abort();
  auto again = tarvo::jsjson::Decode<UpdateInfo>(*json);
  if (!again) std::abort();
  auto twice = tarvo::jsjson::Marshal(*again);
  if (!twice || *twice != *json) std::abort();
  (void)CheckDownloadURL(info.downloadUrl);
  return 0;
}
