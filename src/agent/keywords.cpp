/*
 * Decides from the user's text whether a turn needs a web lookup, and from the answer and text
 * whether the turn should produce a plan artifact. Both checks are keyword regexes over Chinese
 * phrases. Each pattern is compiled once, on the first call, into a heap object that is never
 * freed.
 */
#include <re2/re2.h>

#include "agent/internal/route.h"
#include "base/text.h"

namespace tarvo::agent {

bool needsWeb(std::string_view text) {
  static const RE2& weather =
      *new RE2("天气|气温|温度|温差|下雨|下雪|降雨|降温|刮风|台风|雾霾|空气质量|穿什么|穿衣|带伞");
  static const RE2& lookup = *new RE2(
      "查一下|查查|搜一下|搜搜|搜索|联网|上网|最新|官网|官方|报名|几号考|考试时间|考试日期|开考|放假安排|调休|政策|"
      "价格|多少钱|票价|营业时间|开放时间|几点开门|几点关门|时刻表|班次");
  static const RE2& link = *new RE2("https?://");
  // Any one of the three patterns is enough: weather words, lookup, price or timetable words, or
  // an http or https link anywhere in the text.
  return RE2::PartialMatch(text, weather) || RE2::PartialMatch(text, lookup) || RE2::PartialMatch(text, link);
}

bool looksLikeArtifact(std::string_view answer) {
  return answer.find("```json") != std::string_view::npos || trim_space(answer).starts_with('{');
}

bool hasArtifactIntent(std::string_view answer, const ChatInput& in) {
  // A JSON-looking answer counts as an artifact even when the user's text contains an opt-out
  // phrase.
  if (looksLikeArtifact(answer)) return true;
  static const RE2& opt_out = *new RE2("打个招呼|只用一句话|不要创建|不要修改|别创建|别修改|不要调用工具|别调用工具");
  static const RE2& make_plan =
      *new RE2("(制定|做|排|列|生成|安排|规划|调整|修改|改|加|删).{0,8}(计划|方案|日程|作息|表)|直接给方案|帮我排");
  static const RE2& routine = *new RE2(R"((每天|每周|每次|天天|工作日)[^。\n]{0,24}?\d+\s*(分钟|小时))");
  static const RE2& edit = *new RE2("细化|拆分|做细|规划详细|规划细|挪|移动|调整|改到|新增|再加|删除|取消");
  const std::string_view text = in.text;
  if (RE2::PartialMatch(text, opt_out)) return false;
  // Edit words count only when a current plan exists. For example, "每天跑步30分钟" matches the routine
  // pattern with or without a plan.
  return RE2::PartialMatch(text, make_plan) || RE2::PartialMatch(text, routine) ||
         (in.plan && RE2::PartialMatch(text, edit));
}

}  // namespace tarvo::agent
