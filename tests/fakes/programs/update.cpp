// tarvo-fake-update VERSION PACKAGE [--slow] [--digest HEX]: an update
// service on 127.0.0.1 whose manifest offers PACKAGE as VERSION for this
// platform, with its size and its true SHA-256 (or HEX instead, to see an
// installation refused). Prints "fake-update: http://127.0.0.1:PORT" once it
// listens; point TARVO_UPDATE_ORIGIN at it. --slow sends the package in
// 64 KiB pieces 50 ms apart, so progress can be watched. Runs until SIGTERM
// or SIGINT. For tests and demonstrations; not part of the app.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "fakes/stop_signals.h"
#include "fakes/update_server.h"

int main(int argc, char** argv) {
  bool slow = false;
  std::string digest;
  bool usage = argc < 3;
  for (int i = 3; i < argc && !usage; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--slow") {
      slow = true;
    } else if (arg == "--digest" && i + 1 < argc) {
      digest = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: tarvo-fake-update VERSION PACKAGE [--slow] [--digest HEX]\n");
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "tarvo-fake-update: cannot read %s\n", argv[2]);
    return 2;
  }
  std::stringstream bytes;
  bytes << file.rdbuf();
  const std::string package = bytes.str();
  if (digest.empty()) digest = tarvo::fakes::Sha256Hex(package);

  tarvo::fakes::StopSignals stop;

  using namespace tarvo::fakes;
  UpdateServer server;
  const std::string path = "/downloads/package-" + std::string(argv[1]);
  server.put("/downloads/latest.json",
             Served::Whole(ManifestJSON(argv[1], path, digest, static_cast<int64_t>(package.size()))));
  server.put(path, slow ? Served::Streamed(package, 64 << 10, std::chrono::milliseconds(50)) : Served::Whole(package));
  std::printf("fake-update: %s\n", server.origin().c_str());
  std::fflush(stdout);
  stop.wait();
  return 0;
}
