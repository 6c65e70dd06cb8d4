// The router turn: a short model call before the main generation that
// classifies the user's message, extracts the start times and limits the
// user demanded, and keeps the conversation's notes; plus the keyword rules
// that stand in when there is no router. Used by the turn pipeline and the
// prompt context. Everything here is a pure function of its arguments (the
// router call aside) and safe from any thread.
#pragma once

#include <absl/time/civil_time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/chat.h"
#include "agent/internal/civil.h"
#include "base/context.h"
#include "base/log.h"
#include "llm/provider.h"

namespace tarvo::agent {

// The router's verdict on one message.
struct route {
  std::string Intent;  // "chat", "answer", "new_plan", "edit_plan", "reply"
  bool Ready = false;  // a plan can be delivered this turn
  std::vector<std::string> Missing;
  bool TopicShift = false;
  bool Web = false;
  std::vector<timeSlot> Slots;
  userLimits Limits;
  convNotes Notes;

  // The message is about the plan under discussion and asks to make,
  // change or answer for one.
  bool planning() const;
  bool wantsArtifact() const { return planning() && Ready; }
  // The verdict sentence for the main model's user message, or "".
  std::string hint() const;
};

struct RouteTurnResult {
  route verdict;
  llm::Usage usage;  // counted whether or not ok
  bool ok = false;   // the call succeeded and its answer parsed
};

// routeTurn with its parts: one call of router, reported to logger.
RouteTurnResult RouteWith(const Context& ctx, const llm::Provider& router, const log::Logger& logger,
                          const ChatInput& in);

// The router's system message (carriage-return line feeds).
const std::string& routerPrompt();
// The router's user message.
std::string routerInput(const ChatInput& in);

// The route in the router's answer, cleaned; false (and the empty route)
// when the answer holds no JSON object of a route with a known intent.
std::pair<route, bool> parseRoute(std::string_view answer);

// The entries trimmed and clipped to length UTF-16 units, without empty
// ones and repeats, at most items of them.
std::vector<std::string> clipList(const std::vector<std::string>& list, size_t items, size_t length);
// Every list through clipList (10 items of 60 units); none gives four
// empty lists.
convNotes cleanNotes(const std::optional<convNotes>& notes);
// The slots with a valid start and either a valid date or a weekday 0–6;
// at most 7.
std::vector<timeSlot> cleanSlots(const std::vector<timeSlot>& slots);
// The limits within their plausible ranges; others dropped.
userLimits cleanLimits(const userLimits& limits);

// Keyword rules.
bool needsWeb(std::string_view text);
bool looksLikeArtifact(std::string_view answer);
bool hasArtifactIntent(std::string_view answer, const ChatInput& in);

}  // namespace tarvo::agent

namespace tarvo::jsjson {

template <>
struct Fields<agent::route> {
  static constexpr auto list =
      std::make_tuple(field("intent", &agent::route::Intent), field("ready", &agent::route::Ready),
                      field("missing", &agent::route::Missing), field("topic_shift", &agent::route::TopicShift),
                      field("web", &agent::route::Web), field("slots", &agent::route::Slots),
                      field("limits", &agent::route::Limits), field("notes", &agent::route::Notes));
};

}  // namespace tarvo::jsjson
