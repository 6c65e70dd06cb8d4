// tarvo-fake-sync [--login-code CODE] [--pairing-code CODE]: a sync service
// on 127.0.0.1 (see fakes/sync_service.h) that prints
// "fake-sync: http://127.0.0.1:PORT" once it listens. With --login-code
// every e-mail signs in with that code; with --pairing-code any number of
// devices join one shared space with that code (the desktop's sync test
// mode). Runs until SIGTERM or SIGINT. For tests and demonstrations; not part
// of the app.
//
// Commands on standard input, one per line, each answered with one line
// ("ok", "ok " + JSON, or "error: " + reason), steer it at run time:
//   answer PATH STATUS [BODY]   the next request under PATH gets this answer
//   drop PATH                   the next request under PATH loses its connection
//   delay PATH MS               the next request under PATH waits first
//   rewind N                    pull cursors N lower than the truth from now on
//   max-push N                  413 for pushes of more than N changes (0: any)
//   page-size N                 records per pull page
//   put DEVICE STORE KEY JSON   another device writes into DEVICE's space
//   delete DEVICE STORE KEY     another device deletes it
//   get DEVICE STORE KEY        the service's record, or null
//   count PATH                  how many requests under PATH arrived so far
//   auth PATH                   the Authorization header of the last one, or null
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/stop_signals.h"
#include "fakes/sync_service.h"
#include "jsjson/codec.h"
#include "jsjson/compact.h"

namespace {

using tarvo::fakes::SyncService;

// The answer line for one command line.
std::string Run(SyncService& service, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  const auto rest = [&in] {
    std::string r;
    std::getline(in >> std::ws, r);
    return r;
  };
  std::string path, store, key, device;
  long long n = 0;
  if (cmd == "answer" && in >> path >> n) {
    service.inject(SyncService::Fault::Answer(path, static_cast<int>(n), rest()));
  } else if (cmd == "drop" && in >> path) {
    service.inject(SyncService::Fault::Drop(path));
  } else if (cmd == "delay" && in >> path >> n) {
    service.inject(SyncService::Fault::Delay(path, std::chrono::milliseconds(n)));
  } else if (cmd == "rewind" && in >> n) {
    service.rewind_cursors(n);
  } else if (cmd == "max-push" && in >> n && n >= 0) {
    service.set_max_push(static_cast<size_t>(n));
  } else if (cmd == "page-size" && in >> n && n > 0) {
    service.set_page_size(static_cast<size_t>(n));
  } else if ((cmd == "put" || cmd == "delete") && in >> device >> store >> key) {
    std::optional<std::string> value;
    if (cmd == "put") {
      auto json = tarvo::jsjson::Compact(rest());
      if (!json) return "error: " + json.error().text();
      value = std::move(*json);
    }
    try {
      return "ok " + std::to_string(service.put(device, store, key, value));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  } else if (cmd == "get" && in >> device >> store >> key) {
    auto rec = service.get(device, store, key);
    return "ok " + (rec ? tarvo::jsjson::Marshal(*rec).value() : std::string("null"));
  } else if (cmd == "count" && in >> path) {
    return "ok " + std::to_string(service.requests(path).size());
  } else if (cmd == "auth" && in >> path) {
    const auto seen = service.requests(path);
    if (seen.empty()) return "ok null";
    return "ok " + tarvo::jsjson::Marshal(seen.back().header("Authorization")).value();
  } else {
    return "error: unknown command: " + line;
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  SyncService::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 < argc && arg == "--login-code") {
      options.login_code = argv[++i];
    } else if (i + 1 < argc && arg == "--pairing-code") {
      options.pairing_code = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tarvo-fake-sync [--login-code CODE] [--pairing-code CODE]\n");
      return 2;
    }
  }

  tarvo::fakes::StopSignals stop;

  SyncService service(options);
  std::printf("fake-sync: %s\n", service.origin().c_str());
  std::fflush(stdout);
  // Blocked in a read of standard input for as long as it is open; the
  // process ends under it (std::_Exit below), so it is never joined.
  std::thread([&service] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      std::printf("%s\n", Run(service, line).c_str());
      std::fflush(stdout);
    }
  }).detach();
  stop.wait();
  // Without destructors: the reader may be inside the service.
  std::fflush(stdout);
  std::_Exit(0);
}
