// The chat endpoint's checks of a request and the refusals they give.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "agent/chat.h"

namespace tarvo::agent::internal {

inline constexpr size_t kMaxBody = 262144;
inline constexpr size_t kMaxTextUnits = 2000;  // UTF-16 code units
inline constexpr size_t kMaxRequestIDBytes = 128;

// An answer given instead of a stream.
struct Refusal {
  int status;
  std::string_view code;
  std::string_view message;
};

inline constexpr Refusal kMethodNotAllowed{405, "method_not_allowed", "请使用 POST"};
inline constexpr Refusal kBodyTooLarge{413, "body_too_large", "请求内容过大"};
inline constexpr Refusal kUnreadable{400, "bad_json", "无法读取请求"};
inline constexpr Refusal kBadJSON{400, "bad_json", "请求 JSON 无效"};
inline constexpr Refusal kBadText{422, "validation_failed", "请输入 1 至 2000 字"};
inline constexpr Refusal kUnconfigured{503, "model_unconfigured", "AI 服务暂未开通，请稍后再试"};
inline constexpr Refusal kRequestIDTooLong{422, "validation_failed", "请求编号过长"};
inline constexpr Refusal kRunForbidden{403, "forbidden", "无权访问该对话运行"};
inline constexpr Refusal kRequestConflict{409, "conflict", "请求编号已被其他对话使用"};
inline constexpr Refusal kBadCancelID{422, "validation_failed", "请求编号无效"};
inline constexpr Refusal kCancelForbidden{403, "forbidden", "无权取消该对话运行"};
inline constexpr Refusal kNotRegistered{404, "not_found", "运行不存在或已结束"};
inline constexpr Refusal kNoSuchRun{404, "not_found", "运行不存在"};
inline constexpr Refusal kReadStateFailed{500, "internal_error", "读取运行状态失败"};
inline constexpr Refusal kCancelFailed{500, "internal_error", "取消运行失败"};

net::Answer Answer(const Refusal& r);

// The body decoded, its text trimmed and of 1 to 2000 UTF-16 code units.
std::expected<ChatInput, Refusal> ReadChatInput(std::string_view body);

// Gives a request without id a new one; refuses an id over 128 bytes.
std::optional<Refusal> CheckRequestID(ChatInput& in);

}  // namespace tarvo::agent::internal
