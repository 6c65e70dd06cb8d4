// Reading a chat-completion answer: an event stream of JSON increments, or
// one plain JSON answer, turned into events and a Result.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/provider.h"

namespace tarvo::llm {

extern const tarvo::Error ErrLineTooLong;  // "llm_sse_line_too_long"

// Longest line of an event stream, its line feed included.
inline constexpr size_t kMaxLineBytes = 524288;

// Fills buf with up to n bytes: the count, 0 at the end of the input.
using ReadFn = std::function<tarvo::Result<size_t>(char* buf, size_t n)>;

class BufferedReader {
 public:
  explicit BufferedReader(ReadFn read, size_t size = 4096) : read_(std::move(read)), buf_(size) {}

 private:
  friend tarvo::Status readLineBounded(BufferedReader& r, size_t max, std::string& line, bool& eof);
  ReadFn read_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The next line into `line`, up to and including its line feed, gathered
// across refills; ErrLineTooLong as soon as it grows beyond max bytes. At the
// end of the input `line` holds what was left and eof is set.
tarvo::Status readLineBounded(BufferedReader& r, size_t max, std::string& line, bool& eof);

// Reads an event stream to its end. Only "data:" lines count; "[DONE]" and
// data that is not a chunk are skipped. Read errors and ErrLineTooLong end
// it; everything delivered before stays delivered.
tarvo::Result<Result> readStream(BufferedReader& r, const EventFn& onEvent);

// Decodes a plain JSON answer: the first choice's message.
tarvo::Result<Result> readPlainAnswer(std::string_view body, const EventFn& onEvent);

}  // namespace tarvo::llm
