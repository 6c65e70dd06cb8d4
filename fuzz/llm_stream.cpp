// Model answers are outside input: any bytes, cut into any pieces, must read
// as an event stream or a plain answer without a crash, and what is read
// must hang together.
//
// Input: one byte choosing the piece size, one choosing a line limit for the
// bounded line reader, then the answer bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "llm/completion_reader.h"

namespace {

using tarvo::llm::BufferedReader;
using tarvo::llm::ReadFn;

void check(bool ok) {
  if (!ok) std::abort();
}

ReadFn reader(std::string_view data, size_t piece) {
  return [data, piece, at = size_t{0}](char* buf, size_t n) mutable -> tarvo::Result<size_t> {
    const size_t k = std::min({n, piece, data.size() - at});
    std::memcpy(buf, data.data() + at, k);
    at += k;
    return k;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + bytes[0] % 64;
  const size_t max = 1 + bytes[1] % 128;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 2, size - 2);

  // The event stream as the client reads it.
  {
    BufferedReader r(reader(data, piece));
    std::string texts;
    auto res = tarvo::llm::readStream(r, [&](const tarvo::llm::Event& e) {
      check(e.Kind == tarvo::llm::EventText || e.Kind == tarvo::llm::EventThinking);
      check((e.Kind == tarvo::llm::EventText) == !e.Text.empty());
      texts += e.Text;
    });
    if (res) {
      check(res->Content == texts);
      check(res->ToolCalls.size() <= 65);
      for (const auto& c : res->ToolCalls) check(!c.Function.Name.empty() && c.Type == "function");
    } else {
      check(tarvo::Is(res.error(), tarvo::llm::ErrLineTooLong));
    }
  }

  // Bounded lines put back together give the input, none longer than max.
  {
    BufferedReader r(reader(data, piece), 1 + bytes[0] % 16);
    std::string line, joined;
    for (;;) {
      bool eof = false;
      auto st = tarvo::llm::readLineBounded(r, max, line, eof);
      if (!st) {
        check(tarvo::Is(st.error(), tarvo::llm::ErrLineTooLong));
        break;
      }
      check(line.size() <= max);
      check(eof || line.back() == '\n');
      joined += line;
      if (eof) {
        check(joined == data);
        break;
      }
    }
    check(data.starts_with(joined));
  }

  // The same bytes as a plain JSON answer.
  std::string text;
  auto plain = tarvo::llm::readPlainAnswer(data, [&](const tarvo::llm::Event& e) { text += e.Text; });
  if (plain) check(plain->Content == text);
  return 0;
}
