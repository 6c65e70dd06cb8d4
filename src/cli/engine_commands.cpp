// The engine's commands: solve, busy-cuts, local.
#include <string>

#include "cli/command.h"
#include "engine/calendar.h"
#include "engine/requests.h"
#include "engine/solve.h"
#include "jsjson/codec.h"

namespace tarvo::cli {
namespace {

// Decodes the JSON into T; a decoding error is wrapped as "reading <what>", so the message names
// the input that was expected.
template <class T>
Result<T> ReadInput(std::string_view input, std::string_view what) {
  auto v = jsjson::Decode<T>(input);
  if (!v) return Fail(Wrap(v.error(), "reading " + std::string(what)));
  return v;
}

Result<std::string> RunSolve(std::string_view input) {
  auto in = ReadInput<engine::SolveInput>(input, "SolveInput");
  if (!in) return Fail(in.error());
  // An error from the engine is passed on as it is, without the "reading" prefix that decoding
  // errors get.
  auto out = engine::Solve(*in);
  if (!out) return Fail(out.error());
  return jsjson::Marshal(*out);
}

Result<std::string> RunBusyCuts(std::string_view input) {
  auto in = ReadInput<engine::BusyCutsRequest>(input, "busy-cuts input");
  if (!in) return Fail(in.error());
  auto cuts = engine::BlockBusyCuts(in->blocks, in->timezone);
  if (!cuts) return Fail(cuts.error());
  return jsjson::Marshal(*cuts);
}

Result<std::string> RunLocal(std::string_view input) {
  auto in = ReadInput<engine::LocalRequest>(input, "local input");
  if (!in) return Fail(in.error());
  // The day and the minutes are computed separately, and each can fail; the first failure is
  // returned and stops the command.
  auto day = engine::LocalDay(in->instant, in->timezone);
  if (!day) return Fail(day.error());
  auto minutes = engine::LocalMinutes(in->instant, in->timezone);
  if (!minutes) return Fail(minutes.error());
  // Both results are combined into a single LocalResult object, which gives the {"day","minutes"}
  // shape shown in the help text.
  return jsjson::Marshal(engine::LocalResult{*day, *minutes});
}

// Each command is registered when this namespace-scope object is constructed during static
// initialisation; the help text shows the shapes of its input and output.
const Command solve("solve", "SolveInput -> SolveOutput", RunSolve);
const Command busy_cuts("busy-cuts", "{\"blocks\":[…],\"timezone\":\"…\"} -> busy cuts", RunBusyCuts);
const Command local("local", "{\"instant\":\"…\",\"timezone\":\"…\"} -> {\"day\",\"minutes\"}", RunLocal);

}  // namespace
}  // namespace tarvo::cli
