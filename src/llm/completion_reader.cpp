/*
 * Turns a chat-completion answer into a Result, calling onEvent as thinking and text arrive. For a
 * stream, readLineBounded cuts the bytes from BufferedReader's buffer into lines, and readStream
 * hands each line to a streamAssembler. The assembler decodes data lines into chatChunk and folds
 * them into r_ and per-index tool-call slots until finish. readPlainAnswer decodes one whole body
 * into the same chunk types and fills the Result directly.
 */
#include "llm/completion_reader.h"

#include <cstring>

#include "base/text.h"
#include "jsjson/codec.h"

namespace tarvo::llm {

const tarvo::Error ErrLineTooLong("llm_sse_line_too_long");

namespace {

// These structs mirror the wire JSON; the Fields specializations below map each member to its JSON
// name.
struct usageDetails {
  int64_t cached_tokens = 0;
};

struct chunkUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t prompt_cache_hit_tokens = 0;
  int64_t prompt_cache_miss_tokens = 0;
  std::optional<usageDetails> prompt_tokens_details;
};

struct functionDelta {
  std::string name;
  std::string arguments;
};

struct toolCallDelta {
  std::optional<int64_t> index;
  std::string id;
  functionDelta function;
};

struct chunkDelta {
  std::string content;
  std::string reasoning_content;
  std::vector<toolCallDelta> tool_calls;
  jsjson::Raw server_tool_calls;
};

struct chunkMessage {
  std::string content;
  std::string reasoning_content;
  std::vector<ToolCall> tool_calls;
  jsjson::Raw server_tool_calls;
};

struct chunkChoice {
  std::optional<chunkDelta> delta;
  std::optional<chunkMessage> message;
};

struct chatChunk {
  std::vector<chunkChoice> choices;
  std::optional<chunkUsage> usage;
};

}  // namespace
}  // namespace tarvo::llm

namespace tarvo::jsjson {

template <>
struct Fields<llm::usageDetails> {
  static constexpr auto list = std::make_tuple(field("cached_tokens", &llm::usageDetails::cached_tokens));
};
template <>
struct Fields<llm::chunkUsage> {
  static constexpr auto list =
      std::make_tuple(field("prompt_tokens", &llm::chunkUsage::prompt_tokens),
                      field("completion_tokens", &llm::chunkUsage::completion_tokens),
                      field("prompt_cache_hit_tokens", &llm::chunkUsage::prompt_cache_hit_tokens),
                      field("prompt_cache_miss_tokens", &llm::chunkUsage::prompt_cache_miss_tokens),
                      field("prompt_tokens_details", &llm::chunkUsage::prompt_tokens_details));
};
template <>
struct Fields<llm::functionDelta> {
  static constexpr auto list =
      std::make_tuple(field("name", &llm::functionDelta::name), field("arguments", &llm::functionDelta::arguments));
};
template <>
struct Fields<llm::toolCallDelta> {
  static constexpr auto list =
      std::make_tuple(field("index", &llm::toolCallDelta::index), field("id", &llm::toolCallDelta::id),
                      field("function", &llm::toolCallDelta::function));
};
template <>
struct Fields<llm::chunkDelta> {
  static constexpr auto list = std::make_tuple(field("content", &llm::chunkDelta::content),
                                               field("reasoning_content", &llm::chunkDelta::reasoning_content),
                                               field("tool_calls", &llm::chunkDelta::tool_calls),
                                               field("server_tool_calls", &llm::chunkDelta::server_tool_calls));
};
template <>
struct Fields<llm::chunkMessage> {
  static constexpr auto list = std::make_tuple(field("content", &llm::chunkMessage::content),
                                               field("reasoning_content", &llm::chunkMessage::reasoning_content),
                                               field("tool_calls", &llm::chunkMessage::tool_calls),
                                               field("server_tool_calls", &llm::chunkMessage::server_tool_calls));
};
template <>
struct Fields<llm::chunkChoice> {
  static constexpr auto list =
      std::make_tuple(field("delta", &llm::chunkChoice::delta), field("message", &llm::chunkChoice::message));
};
template <>
struct Fields<llm::chatChunk> {
  static constexpr auto list =
      std::make_tuple(field("choices", &llm::chatChunk::choices), field("usage", &llm::chatChunk::usage));
};

}  // namespace tarvo::jsjson

namespace tarvo::llm {

namespace {

// Cache hits fall back to prompt_tokens_details.cached_tokens when the direct count is zero, and
// misses are derived from the prompt total. Example: prompt_tokens 1000 with cached_tokens 800 and
// no miss count gives 800 hits and 200 misses. If hits exceed the prompt total, misses stay 0.
Usage parseUsage(const chunkUsage& u) {
  Usage out;
  out.InputTokens = u.prompt_tokens;
  out.OutputTokens = u.completion_tokens;
  out.CacheHitTokens = u.prompt_cache_hit_tokens;
  if (out.CacheHitTokens == 0 && u.prompt_tokens_details) out.CacheHitTokens = u.prompt_tokens_details->cached_tokens;
  out.CacheMissTokens = u.prompt_cache_miss_tokens;
  if (out.CacheMissTokens == 0 && out.CacheHitTokens > 0 && u.prompt_tokens >= out.CacheHitTokens)
    out.CacheMissTokens = u.prompt_tokens - out.CacheHitTokens;
  return out;
}

// An absent member leaves text empty, and a JSON null reads as the text null; both count as no
// server tool calls.
bool has_server_tool_calls(const jsjson::Raw& raw) { return !raw.text.empty() && raw.text != "null"; }

// The gathered state of one streamed answer.
class streamAssembler {
 public:
  explicit streamAssembler(const EventFn& onEvent) : onEvent_(onEvent) {}

  // Trailing CR and LF are cut before the prefix test, so CRLF streams read the same.
  void line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!text.starts_with("data:")) return;  // event names, ids, comments, separators
    const std::string_view data = trim_space(text.substr(5));
    if (data.empty() || data == "[DONE]") return;
    auto chunk = jsjson::Decode<chatChunk>(data);
    if (!chunk) return;  // one broken chunk does not end the answer
    apply(*chunk);
  }

  // Slots that were never named are dropped. These include gap slots: for example, a first delta
  // with index 2 also creates empty slots 0 and 1.
  Result finish() {
    for (auto& slot : slots_)
      if (!slot.Function.Name.empty()) r_.ToolCalls.push_back(std::move(slot));
    return std::move(r_);
  }

 private:
  // Indexes above this are dropped, so at most 65 calls are gathered.
  static constexpr int64_t kMaxSlot = 64;

  // Usage may arrive in a chunk with no choices, so it is read first. Only the first choice
  // counts, and only when it has a delta. Reasoning text is gathered, but its event carries no
  // text; content goes out as an EventText holding just the piece received.
  void apply(chatChunk& c) {
    if (c.usage) r_.Usage = parseUsage(*c.usage);
    if (c.choices.empty() || !c.choices.front().delta) return;
    chunkDelta& d = *c.choices.front().delta;
    if (!d.reasoning_content.empty()) {
      r_.Reasoning += d.reasoning_content;
      emit(onEvent_, Event{EventThinking, {}, {}});
    }
    // Each non-null value replaces the one before, so the latest is kept.
    if (has_server_tool_calls(d.server_tool_calls)) r_.ServerToolCalls = std::move(d.server_tool_calls.text);
    if (!d.content.empty()) {
      r_.Content += d.content;
      emit(onEvent_, Event{EventText, std::move(d.content), {}});
    }
    for (auto& tc : d.tool_calls) {
      // A delta without an index opens the next new slot. With an index, fragments for the same
      // slot are joined: id is replaced when present, and name and arguments are appended.
      const int64_t slot = tc.index ? *tc.index : static_cast<int64_t>(slots_.size());
      if (slot < 0 || slot > kMaxSlot) continue;
      while (static_cast<int64_t>(slots_.size()) <= slot) slots_.push_back(ToolCall{{}, "function", {}});
      ToolCall& call = slots_[static_cast<size_t>(slot)];
      if (!tc.id.empty()) call.ID = std::move(tc.id);
      call.Function.Name += tc.function.name;
      call.Function.Arguments += tc.function.arguments;
    }
  }

  // Held as a reference, so onEvent must outlive the assembler.
  const EventFn& onEvent_;
  Result r_;
  std::vector<ToolCall> slots_;
};

}  // namespace

// Refills the buffer only when it is empty, then scans what remains for a line feed. Example with
// max 10: 6 bytes already gathered plus a 5-byte piece makes 11, which fails before appending, so
// line never exceeds max. After each take, begin_ points past it, so the next call continues from
// there.
tarvo::Status readLineBounded(BufferedReader& r, size_t max, std::string& line, bool& eof) {
  line.clear();
  eof = false;
  for (;;) {
    if (r.begin_ == r.end_) {
      const size_t n = TARVO_TRY(r.read_(r.buf_.data(), r.buf_.size()));
      if (n == 0) {
        eof = true;
        return {};
      }
      r.begin_ = 0;
      r.end_ = n;
    }
    const char* start = r.buf_.data() + r.begin_;
    const size_t avail = r.end_ - r.begin_;
    const void* lf = std::memchr(start, '\n', avail);
    const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
    if (line.size() + take > max) return Fail(ErrLineTooLong);
    line.append(start, take);
    r.begin_ += take;
    if (lf) return {};
  }
}

tarvo::Result<Result> readStream(BufferedReader& r, const EventFn& onEvent) {
  streamAssembler a(onEvent);
  std::string line;
  for (;;) {
    bool eof = false;
    TARVO_TRY(readLineBounded(r, kMaxLineBytes, line, eof));
    // A last line without a line feed comes back together with eof and is still handled before
    // finish.
    if (!line.empty()) a.line(line);
    if (eof) return a.finish();
  }
}

// Unlike the stream, a body that does not decode is an error. Tool calls are taken as they are,
// with no slot merging or filtering. The thinking event goes out before the text event, and usage
// is read even when there are no choices.
tarvo::Result<Result> readPlainAnswer(std::string_view body, const EventFn& onEvent) {
  chatChunk chunk = TARVO_TRY(jsjson::Decode<chatChunk>(body));
  Result r;
  if (!chunk.choices.empty() && chunk.choices.front().message) {
    chunkMessage& m = *chunk.choices.front().message;
    if (!m.reasoning_content.empty()) emit(onEvent, Event{EventThinking, {}, {}});
    r.Content = std::move(m.content);
    r.Reasoning = std::move(m.reasoning_content);
    r.ToolCalls = std::move(m.tool_calls);
    if (has_server_tool_calls(m.server_tool_calls)) r.ServerToolCalls = std::move(m.server_tool_calls.text);
    if (!r.Content.empty()) emit(onEvent, Event{EventText, r.Content, {}});
  }
  if (chunk.usage) r.Usage = parseUsage(*chunk.usage);
  return r;
}

}  // namespace tarvo::llm
