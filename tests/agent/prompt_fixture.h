// The stored planning requests under testdata/prompt: a request as the page
// sends it, with the instant of the turn. Read by the prompt tests and the
// prompt benchmark.
#pragma once

#include <absl/time/time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "agent/chat.h"
#include "agent/internal/prompt.h"
#include "base/error.h"
#include "jsjson/codec.h"

namespace tarvo::agent {

struct PromptFixture {
  std::string now;
  ChatInput request;
};

}  // namespace tarvo::agent

namespace tarvo::jsjson {
template <>
struct Fields<agent::PromptFixture> {
  static constexpr auto list =
      std::make_tuple(field("now", &agent::PromptFixture::now), field("request", &agent::PromptFixture::request));
};
}  // namespace tarvo::jsjson

namespace tarvo::agent {

inline std::string PromptDataDir() { return std::string(TARVO_SOURCE_DIR) + "/tests/agent/testdata/prompt/"; }

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct LoadedPrompt {
  ChatInput request;
  Instant now;
};

// The fixture named (without .json), its instant parsed.
inline Result<LoadedPrompt> LoadPromptFixture(std::string_view name) {
  PromptFixture fx = TARVO_TRY(jsjson::Decode<PromptFixture>(ReadWholeFile(PromptDataDir() + std::string(name) + ".json")));
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, fx.now, &t, &err)) return Fail("fixture instant: " + err);
  return LoadedPrompt{std::move(fx.request), absl::ToChronoTime(t)};
}

}  // namespace tarvo::agent
