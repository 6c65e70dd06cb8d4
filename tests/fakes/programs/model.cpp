// tarvo-fake-model SCRIPT.json: a chat-completion service on 127.0.0.1
// that plays the scripted conversation (see fakes/model_script.h) and
// prints "fake-model: http://127.0.0.1:PORT/v1" once it listens. Point the
// app's model base address at it. Runs until SIGTERM or SIGINT. For tests
// and demonstrations; not part of the app.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fakes/model_script.h"
#include "fakes/openai_server.h"
#include "fakes/stop_signals.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvo-fake-model SCRIPT.json\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "tarvo-fake-model: cannot read %s\n", argv[1]);
    return 2;
  }
  std::stringstream text;
  text << file.rdbuf();
  auto model = tarvo::fakes::ScriptedModel::Parse(text.str());
  if (!model) {
    std::fprintf(stderr, "tarvo-fake-model: %s\n", model.error().text().c_str());
    return 2;
  }

  tarvo::fakes::StopSignals stop;

  tarvo::fakes::OpenAIServer server;
  server.set_responder([&](const tarvo::fakes::ReceivedRequest& r) { return model->next(r); });
  std::printf("fake-model: %s\n", server.base_url().c_str());
  std::fflush(stdout);
  stop.wait();
  return 0;
}
