// Whatever the router and the model say, a whole turn returns, its frames
// are a well-formed stream that ends in "status" then "done", and the
// request's plans, shared blocks and history come out as they went in.
//
// Input: a flags byte (bit 0: a router, bit 1: the router call fails), then
// sections split by 0x1e: the router's answer, then one model call per
// section (the last one answers every later call). A call's pieces are split
// by 0x1f; a piece is streamed text unless it starts with
//   0x1d n args  a tool call to catalogue name n (args may be 0x1b k: stock JSON k)
//   0x1b k c     stock artifact reply k, cut at c/256 of its length when c > 0
//   0x1c k       an event: thinking, a provider switch, or the call fails
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chat.h"
#include "agent/internal/artifact.h"
#include "agent/internal/generate.h"
#include "agent/internal/prompt.h"
#include "agent/internal/validate.h"
#include "base/context.h"
#include "base/log.h"
#include "jsjson/compact.h"
#include "llm/scripted_provider.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

constexpr char kSection = '\x1e';
constexpr char kPiece = '\x1f';
constexpr char kTool = '\x1d';
constexpr char kEvent = '\x1c';
constexpr char kStock = '\x1b';
constexpr size_t kMaxCalls = 8;
constexpr size_t kMaxPieces = 32;

// A current plan of two tasks in New York, one other constraint, a shared
// block and a short history: small, so that a solve takes little time.
constexpr std::string_view kRequest = R"({"text":"把睡前阅读改成 45 分钟，重新排一下","request_id":"req-fuzz",)"
    R"("conversation_id":"conv-fuzz","today":"2026-09-28","timezone":"America/New_York",)"
    R"("plan":{"plan":{"id":"7c1e2f60-0000-4000-8000-000000000001","title":"考研数学冲刺",)"
    R"("horizon_start":"2026-09-28","horizon_days":7,"timezone":"America/New_York","status":"active","version":3},)"
    R"("task_defs":[{"key":"math","title":"高数强化","category":"study","duration_min":90,)"
    R"("frequency":{"type":"daily"},"priority":"high"},)"
    R"({"key":"read","title":"睡前阅读","category":"reading","duration_min":30,"frequency":{"type":"daily"},)"
    R"("weekdays":[1,2,3,4,5]}],)"
    R"("constraints":[{"id":"c-active","payload":{"type":"active_window","start":"07:00","end":"22:30"},)"
    R"("source":"user","enabled":true},{"id":"c-busy","payload":{"type":"busy_window","weekday":3,)"
    R"("start":"18:00","end":"19:00","label":"晚课"},"source":"user","enabled":true}],)"
    R"("blocks":[{"id":"math-1","title":"高数强化","category":"study","start_utc":"2026-09-28T13:00:00.000Z",)"
    R"("end_utc":"2026-09-28T14:30:00.000Z","pinned":false,"origin":"solver","task_key":"math"},)"
    R"({"id":"read-1","title":"睡前阅读","category":"reading","start_utc":"2026-09-29T01:00:00.000Z",)"
    R"("end_utc":"2026-09-29T01:30:00.000Z","pinned":false,"origin":"solver","task_key":"read"},)"
    R"({"id":"math-2","title":"高数强化","category":"study","start_utc":"2026-09-29T13:00:00.000Z",)"
    R"("end_utc":"2026-09-29T14:30:00.000Z","pinned":true,"origin":"manual","task_key":"math"}]},)"
    R"("sharedBlocks":[{"id":"s-1","title":"组会","category":"work","start_utc":"2026-09-30T14:00:00.000Z",)"
    R"("end_utc":"2026-09-30T15:00:00.000Z","pinned":false,"origin":"manual"}],)"
    R"("habits":"早上效率高","history":[{"role":"user","content":"帮我排考研数学"},)"
    R"({"role":"assistant","content":"好的，已经排好。"}]})";

// Stock artifacts the input can pick whole or cut short, so that mutations
// reach validation and the solver rather than dying in the JSON reader.
constexpr std::string_view kStockJSON[] = {
    R"({"type":"patch","summary":"睡前阅读改为 45 分钟并重排。","ops":[{"op":"update_task_def","key":"read",)"
    R"("patch":{"duration_min":45}},{"op":"reschedule","scope":"affected_only","keep_pinned":true}]})",
    R"({"type":"constraint_set","plan_title":"英语","horizon_start":"2026-09-28","horizon_days":7,)"
    R"("task_defs":[{"key":"eng","title":"英语阅读","category":"study","duration_min":60,)"
    R"("frequency":{"type":"per_week","count":3},"weekdays":[1,3,5]}],)"
    R"("constraints":[{"type":"busy_window","weekday":3,"start":"18:00","end":"19:00","label":"晚课"}],)"
    R"("clarifications_needed":[]})",
    R"({"type":"question_card","title":"确认","questions":[{"text":"每天几点有空？","options":["早上","晚上"]},)"
    R"({"text":"还有别的安排吗？"}]})",
    R"({"type":"patch","summary":"加一个体检。","ops":[{"op":"add_block","plan_id":"calendar","value":)"
    R"({"title":"体检","category":"life","start_local":"2026-09-30 10:00","end_local":"2026-09-30 11:00"}}]})",
    R"({"type":"patch","summary":"挪一下。","ops":[{"op":"move_block","id":"read-1",)"
    R"("start_local":"2026-09-29 21:00","end_local":"2026-09-29 21:30"},{"op":"remove_block","id":"math-2"},)"
    R"({"op":"update_block","id":"s-1","patch":{"title":"组会（改）"}}]})",
    R"({"type":"patch","summary":"清空。","ops":[{"op":"clear_plan"}]})",
};

std::string StockJSON(uint8_t k) { return std::string(kStockJSON[k % std::size(kStockJSON)]); }

const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string>& names = *[] {
    auto* out = new std::vector<std::string>;
    std::vector<llm::ToolSpec> specs = agent::submitSpecs(false);
    for (llm::ToolSpec& s : agent::submitSpecs(true)) specs.push_back(std::move(s));
    for (llm::ToolSpec& s : agent::plannerSpecs()) specs.push_back(std::move(s));
    for (const llm::ToolSpec& s : specs)
      if (std::find(out->begin(), out->end(), s.Name) == out->end()) out->push_back(s.Name);
    out->push_back("web_search");  // not ours: answered as unknown
    return out;
  }();
  return names;
}

std::vector<std::string_view> Split(std::string_view s, char sep, size_t limit) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < limit) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

uint8_t Byte(std::string_view s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

// One model call as the input scripts it.
llm::Result Answer(std::string_view section, const llm::EventFn& on, std::optional<Error>& failed) {
  llm::Result r{.Provider = "main", .Model = "m1"};
  for (std::string_view piece : Split(section, kPiece, kMaxPieces)) {
    if (piece.empty()) continue;
    if (piece[0] == kTool) {
      const std::vector<std::string>& names = ToolNames();
      const std::string_view args = piece.substr(std::min<size_t>(2, piece.size()));
      std::string text(args);
      if (!args.empty() && args[0] == kStock)
        text = StockJSON(Byte(args, 1)) + std::string(args.substr(std::min<size_t>(2, args.size())));
      r.ToolCalls.push_back(llm::ToolCall{.ID = "call-" + std::to_string(r.ToolCalls.size()),
                                          .Type = "function",
                                          .Function = {names[Byte(piece, 1) % names.size()], std::move(text)}});
      continue;
    }
    if (piece[0] == kEvent) {
      switch (Byte(piece, 1) % 4) {
        case 0:
          llm::emit(on, llm::Event{llm::EventThinking, "", ""});
          break;
        case 1:
          llm::emit(on, llm::Event{llm::EventSwitch, "", "backup"});
          break;
        case 2:
          failed = Error("llm: upstream closed the stream");
          return r;
        default:
          failed = ErrDeadlineExceeded;
          return r;
      }
      continue;
    }
    std::string text(piece);
    if (piece[0] == kStock) {
      text = "好的：\n```json\n" + StockJSON(Byte(piece, 1)) + "\n```";
      if (const uint8_t cut = Byte(piece, 2); cut > 0) text.resize(text.size() * cut / 256);
      text += piece.substr(std::min<size_t>(3, piece.size()));
    }
    llm::emit(on, llm::Event{llm::EventText, text, ""});
    r.Content += text;
  }
  return r;
}

// A frame as the client reads it: id, event and the JSON data.
struct Frame {
  int64_t id = 0;
  std::string event;
  std::string data;
};

Frame ParseFrame(std::string_view frame) {
  static const RE2& shape = *new RE2(R"(id: (\d+)\nevent: (\w+)\ndata: ([^\n]*)\n\n)");
  Frame f;
  if (!RE2::FullMatch(frame, shape, &f.id, &f.event, &f.data)) std::abort();
  if (!jsjson::Compact(f.data)) std::abort();
  return f;
}

template <class T>
T DecodeOrDie(std::string_view data, int64_t id) {
  auto v = jsjson::Decode<T>(data);
  if (!v || v->seq != id) std::abort();
  return *v;
}

// The request as the turn may leave it: normalised, notes aside (the router
// replaces them).
std::string Kept(agent::ChatInput in) {
  in.notes.reset();
  auto json = jsjson::Marshal(in);
  if (!json) std::abort();
  return *json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::vector<std::string_view> sections =
      Split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), kSection, kMaxCalls + 1);

  static const agent::ChatInput& request = *new agent::ChatInput(jsjson::Decode<agent::ChatInput>(kRequest).value());
  static const auto now = std::chrono::system_clock::from_time_t(1790596800);  // 2026-09-28T12:00:00Z
  static const std::string before = [] {
    agent::ChatInput in = request;
    agent::normalizeInput(in, now);
    return Kept(in);
  }();

  agent::Chat chat;
  chat.Logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{});
  chat.Now = [] { return now; };
  chat.Budget = 3s;
  if (flags & 1) {
    const std::string answer(sections[0]);
    const bool fails = flags & 2;
    chat.Router = std::make_shared<llm::ScriptedProvider>(
        "router", [answer, fails](const Context&, const llm::Request&, const llm::EventFn&) -> Result<llm::Result> {
          if (fails) return Fail("router: upstream error");
          return llm::Result{.Content = answer, .Usage = llm::Usage{.InputTokens = 3, .OutputTokens = 1}};
        });
  }
  const std::vector<std::string_view> calls(sections.begin() + 1, sections.end());
  size_t made = 0;
  chat.Provider = std::make_shared<llm::ScriptedProvider>(
      "main", [&](const Context&, const llm::Request&, const llm::EventFn& on) -> Result<llm::Result> {
        const std::string_view section = calls.empty() ? std::string_view() : calls[std::min(made, calls.size() - 1)];
        ++made;
        std::optional<Error> failed;
        llm::Result r = Answer(section, on, failed);
        if (failed) return Fail(*failed);
        return r;
      });

  std::vector<std::string> frames;
  const agent::Emit emit = [&](std::string_view frame) -> Status {
    frames.emplace_back(frame);
    return {};
  };
  agent::ChatInput in = request;
  const agent::TurnResult result = chat.run(Context::Background(), emit, in);

  // Nothing here cancels the turn, so it ends completed or failed, and a
  // failed turn tells the client why.
  if (result.state != "completed" && result.state != "failed") std::abort();
  if (frames.size() < 3) std::abort();
  const Frame first = ParseFrame(frames.front());
  if (first.event != "accepted" || first.id != 1) std::abort();
  const int64_t x = first.id + 1;  // what progress and delta frames carry
  int64_t last = 0;
  bool error_sent = false;
  std::string state;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame f = ParseFrame(frames[i]);
    if (f.event == "progress" || f.event == "delta") {
      if (f.id != x) std::abort();
      if (f.event == "progress") DecodeOrDie<agent::progress>(f.data, f.id);
      if (f.event == "delta") DecodeOrDie<agent::delta>(f.data, f.id);
      continue;
    }
    if (f.id <= last) std::abort();
    last = f.id;
    if (f.event == "accepted") {
      if (i != 0) std::abort();
      DecodeOrDie<agent::accepted>(f.data, f.id);
    } else if (f.event == "notes") {
      DecodeOrDie<agent::notesFrame>(f.data, f.id);
    } else if (f.event == "artifact") {
      const auto a = DecodeOrDie<agent::artifactFrame>(f.data, f.id);
      auto decoded = agent::decodeArtifact(a.payload.text, in.today, in.timezone);
      if (!decoded || decoded->kind != a.kind) std::abort();
      if (!a.preview.text.empty() && !jsjson::Decode<agent::schedulePreview>(a.preview.text)) std::abort();
    } else if (f.event == "error") {
      DecodeOrDie<agent::errorFrame>(f.data, f.id);
      error_sent = true;
    } else if (f.event == "status") {
      if (i + 2 != frames.size()) std::abort();
      state = DecodeOrDie<agent::statusFrame>(f.data, f.id).state;
    } else if (f.event == "done") {
      if (i + 1 != frames.size() || state.empty()) std::abort();
      DecodeOrDie<agent::doneFrame>(f.data, f.id);
    } else {
      std::abort();
    }
  }
  if (ParseFrame(frames.back()).event != "done") std::abort();
  if (state != result.state || error_sent != (state == "failed")) std::abort();
  if (Kept(in) != before) std::abort();
  return 0;
}
