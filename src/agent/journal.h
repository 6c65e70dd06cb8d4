// The run journal the chat endpoint records every frame in, so that a client
// that reconnects with the same request id gets the whole run again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"

namespace tarvo::agent {

inline const Error ErrRunNotFound("agent: 运行不存在");
inline const Error ErrRunForbidden("agent: 无权访问该运行");
inline const Error ErrRequestConflict("agent: 请求编号已被其他对话使用");

// The summary of a finished run; token counts are summed over every model
// call of the run, router and research calls included.
struct RunMeta {
  std::string Provider;  // the last provider that answered
  std::string Model;
  std::string ErrorCode;  // empty on success
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheHitTokens = 0;
};

struct JournalRead {
  std::vector<std::string> frames;  // each one encoded event-stream frame, as appended
  bool finished = false;            // true: frames holds everything up to the end
};

class Journal {
 public:
  virtual ~Journal() = default;

  // True when this call created the run; false when the run already exists
  // for this conversation. ErrRunForbidden, ErrRequestConflict or a storage
  // error otherwise.
  virtual Result<bool> Begin(const Context& ctx, std::string_view request_id, std::string_view conversation_id,
                             std::string_view owner) = 0;
  // Records one frame after all earlier ones.
  virtual Status Append(const Context& ctx, std::string_view request_id, std::string_view frame) = 0;
  // Closes the run with its final state.
  virtual Status Finish(const Context& ctx, std::string_view request_id, std::string_view state,
                        const RunMeta& meta) = 0;
  // The frames after the first n, in order. ErrRunNotFound, ErrRunForbidden
  // or a storage error otherwise.
  virtual Result<JournalRead> Read(const Context& ctx, std::string_view request_id, std::string_view owner,
                                   int64_t n) = 0;
};

// Offered by a journal that can tell readers when new frames may be there.
class Subscribable {
 public:
  virtual ~Subscribable() = default;
  // A signal that fires when new frames may be available, and the function
  // that ends the subscription.
  virtual std::pair<std::shared_ptr<Signal>, std::function<void()>> Subscribe(std::string_view request_id) = 0;
};

}  // namespace tarvo::agent
