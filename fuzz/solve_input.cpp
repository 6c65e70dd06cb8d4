// A SolveInput from the fuzzer's bytes: decoded, solved when it decodes,
// and the output encoded and read back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/solve.h"
#include "jsjson/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = tarvo::jsjson::Decode<tarvo::engine::SolveInput>(text);
  if (!in) return 0;
  // Keep one input from asking for seconds of work: a real plan is weeks long
  // with tens of tasks.
  in->horizon_days = std::min<int64_t>(in->horizon_days, 62);
  if (in->task_defs.size() > 24) in->task_defs.resize(24);
  if (in->constraints.size() > 48) in->constraints.resize(48);
  if (in->pinned_blocks.size() > 48) in->pinned_blocks.resize(48);
  for (auto& t : in->task_defs) t.frequency.count = std::clamp<int64_t>(t.frequency.count, -100, 100);

  auto out = tarvo::engine::Solve(*in);
  if (!out) return 0;
  auto json = tarvo::jsjson::Marshal(*out);
  if (!json || !tarvo::jsjson::Decode<tarvo::engine::SolveOutput>(*json)) std::abort();
  return 0;
}
