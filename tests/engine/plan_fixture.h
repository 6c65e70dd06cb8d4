// Plans, tasks, constraints, blocks and patch operations for the engine's
// tests, written as the JSON the page sends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/calendar.h"
#include "engine/internal/time.h"
#include "engine/patch.h"
#include "engine/solve.h"
#include "engine/types.h"
#include "jsjson/codec.h"
#include "testing/result.h"

namespace tarvo::engine::testing {

inline constexpr const char* kZone = "Asia/Shanghai";

// A record read from its JSON; a text that does not read fails the test.
template <class T>
T FromJson(std::string_view json) {
  auto r = jsjson::Decode<T>(json);
  EXPECT_OK(r) << json;
  return r ? std::move(*r) : T{};
}

template <class T>
std::string Json(const T& v) {
  return jsjson::Marshal(v).value();
}

inline std::vector<ApplyOp> Ops(std::string_view json) { return FromJson<std::vector<ApplyOp>>(json); }

// Solver input: a horizon in kZone with tasks, constraints and kept blocks.
struct PlanJson {
  std::string start = "2025-03-03";  // a Monday
  int days = 1;
  std::string tasks = "[]";
  std::string constraints = "[]";
  std::string pinned = "[]";
  std::string now = "";  // "" for none, else an instant

  std::string json() const;
};

inline std::string PlanJson::json() const {
  std::string s = R"({"engine_version":1,)";
  if (!now.empty()) s += R"("now_ms":)" + std::to_string(internal::ParseInstant(now)) + ",";
  s += R"("horizon_start":")" + start + R"(","horizon_days":)" + std::to_string(days) + R"(,"timezone":")" + kZone +
       R"(","task_defs":)" + tasks + R"(,"constraints":)" + constraints + R"(,"pinned_blocks":)" + pinned + "}";
  return s;
}

inline const std::string kOnce = R"({"type":"once"})";
inline const std::string kDaily = R"({"type":"daily"})";
inline std::string PerWeek(int n) { return R"({"type":"per_week","count":)" + std::to_string(n) + "}"; }

// A task of category "study" whose title is its key; `extra` adds members,
// e.g. R"("splittable":true)".
inline std::string Task(const std::string& key, int duration, const std::string& frequency,
                        const std::string& extra = "") {
  return R"({"key":")" + key + R"(","title":")" + key + R"(","category":"study","duration_min":)" +
         std::to_string(duration) + R"(,"frequency":)" + frequency + R"(,"splittable":false,"sort_order":0)" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// An enabled constraint with the given payload members.
inline std::string Rule(const std::string& id, const std::string& payload, const std::string& source = "user") {
  return R"({"id":")" + id + R"(","payload":{)" + payload + R"(},"source":")" + source + R"(","enabled":true})";
}

// An enabled busy window of the user on one day.
inline std::string Busy(const std::string& id, const std::string& date, const std::string& from, const std::string& to,
                        const std::string& label = "忙") {
  return Rule(id, R"("type":"busy_window","date":")" + date + R"(","start":")" + from + R"(","end":")" + to +
                      R"(","label":")" + label + R"(")");
}

// A kept block on a local day and clock span.
inline std::string Kept(const std::string& id, const std::string& title, const std::string& day,
                        const std::string& from, const std::string& to, const std::string& extra = "") {
  const auto zone = internal::LoadZone(kZone);
  return R"({"id":")" + id + R"(","title":")" + title + R"(","category":"life","start_utc":")" +
         internal::UTCInstantAt(day, internal::ParseClock(from), zone) + R"(","end_utc":")" +
         internal::UTCInstantAt(day, internal::ParseClock(to), zone) + R"(","pinned":true,"origin":"manual")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

inline SolveInput Input(const PlanJson& p) { return FromJson<SolveInput>(p.json()); }

// The solve's output; fails the test on an error.
inline SolveOutput MustSolve(const PlanJson& p) {
  auto out = Solve(Input(p));
  EXPECT_OK(out);
  return out ? *out : SolveOutput{};
}

// Blocks as "YYYY-MM-DD HH:MM-HH:MM title" in local time, in output order.
inline std::vector<std::string> Local(const SolveOutput& out) {
  const auto zone = internal::LoadZone(kZone);
  std::vector<std::string> v;
  for (const Block& b : out.blocks) {
    const int64_t s = internal::ParseInstant(b.start_utc), e = internal::ParseInstant(b.end_utc);
    v.push_back(internal::LocalDayOfMs(s, zone) + " " + internal::FormatClock(internal::LocalMinutesOfMs(s, zone)) +
                "-" + internal::FormatClock(internal::LocalMinutesOfMs(e, zone)) + " " + b.title);
  }
  return v;
}

inline std::vector<std::string> Reasons(const std::vector<Violation>& vs) {
  std::vector<std::string> r;
  for (const auto& v : vs) r.push_back(v.reason);
  return r;
}

inline std::vector<std::string> Reasons(const std::vector<Compromise>& cs) {
  std::vector<std::string> r;
  for (const auto& c : cs) r.push_back(c.reason);
  return r;
}

}  // namespace tarvo::engine::testing
