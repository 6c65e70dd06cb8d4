// The tools offered to the model: what each is for, in the model's language,
// and the JSON Schema of its arguments, sent as written here.
#include <fmt/format.h>

#include "agent/internal/artifact.h"
#include "agent/internal/generate.h"

namespace tarvo::agent {
namespace {


// Describes propose_patch when a current plan exists: it edits that plan, using ids copied from
// the context.
constexpr std::string_view kPatchForPlan =
    "修改当前计划（调整时间、增删任务或约束、改时长）。ops 遵循系统提示中的 patch "
    "约定；任务 key、约束 id、日程块 id 必须从上下文原样复制。服务器会校验并预排程：不通过时返回需要修正的问题，"
    "改正后再次调用；通过后本轮结束。";
// Describes propose_patch when there is no current plan: it works only on standalone calendar
// blocks and points new plans to submit_plan.
constexpr std::string_view kPatchForCalendar =
    "增加、修改或删除不属于任何计划的日历日程（约会、看病、会议等）：新增用 add_block 并写 "
    "plan_id:\"calendar\"，修改和删除用上下文中的日程块 id。不能用来新建计划（新建计划用 "
    "submit_plan）。服务器会检查冲突；通过后本轮结束。";
constexpr std::string_view kSubmitPlanText =
    "提交一个新计划（constraint_set），用户确认后才会排程。字段遵循系统提示中的 constraint_set "
    "约定。服务器会预排程并核对正文里的承诺：不通过时返回需要修正的问题，改正后再次调用；通过后本轮结束。";
constexpr std::string_view kAskQuestionsText =
    "缺少制定可执行计划所需的信息时向用户提问（question_card）：最多 3 个问题，每题给 2–4 "
    "个具体选项。调用后本轮结束。";
constexpr std::string_view kQueryCalendarText =
    "列出一段日期内已有的日程（当前计划、其他计划、共享的忙碌时间），含日程块 "
    "id、标题、所属计划、日期和起止时间。用于核对现状、查找日程块 id；上下文已列出时不必调用。";
constexpr std::string_view kFindFreeSlotsText =
    "按天列出放得下指定时长的空闲时段（已扣除所有已有日程，只算从现在起）。安排新任务或调整时间前先用它查，"
    "不要凭空猜测。";
constexpr std::string_view kPreviewScheduleText =
    "用排程引擎试排一份草稿但不提交：是否排得下、每个任务排了几次、首末日期、哪些没排进、有无冲突。"
    "复杂计划提交前先用它试排。";

// task_defs and constraints items are typed only as objects; their inner fields come from the
// constraint_set rules in the system prompt. The schema allows 1 to 30 tasks and up to 40
// constraints.
constexpr std::string_view kSubmitPlanSchema =
    R"({"type":"object","properties":{)"
    R"("plan_title":{"type":"string","description":"≤60 字"},)"
    R"("horizon_start":{"type":"string","description":"YYYY-MM-DD，未指定开始日时省略"},)"
    R"("horizon_days":{"type":"integer","minimum":1,"maximum":365},)"
    R"("task_defs":{"type":"array","items":{"type":"object"},"minItems":1,"maxItems":30},)"
    R"("constraints":{"type":"array","items":{"type":"object"},"maxItems":40},)"
    R"("clarifications_needed":{"type":"array","items":{"type":"string"},"maxItems":2}},)"
    R"("required":["plan_title","horizon_days","task_defs","constraints"]})";

// Each op is left as a bare object; the description only warns that the key is op, not type.
constexpr std::string_view kProposePatchSchema =
    R"({"type":"object","properties":{)"
    R"("summary":{"type":"string","description":"一句话说明改了什么，≤200 字"},)"
    R"("ops":{"type":"array","items":{"type":"object","description":"一项修改，字段名是 op（不是 type）"},"maxItems":30}},)"
    R"("required":["summary","ops"]})";

// Allows 1 to 3 questions, each with 2 to 4 options, matching the limits in the tool's
// description.
constexpr std::string_view kAskQuestionsSchema =
    R"({"type":"object","properties":{)"
    R"("title":{"type":"string","description":"≤40 字"},)"
    R"("questions":{"type":"array","items":{"type":"object","properties":{)"
    R"("text":{"type":"string","description":"≤140 字"},)"
    R"("options":{"type":"array","items":{"type":"string"},"minItems":2,"maxItems":4}},)"
    R"("required":["text"]},"minItems":1,"maxItems":3}},)"
    R"("required":["questions"]})";

// The date range both calendar tools take.
constexpr std::string_view kDateRange =
    R"("from":{"type":"string","description":"开始日期 YYYY-MM-DD"},)"
    R"("to":{"type":"string","description":"结束日期 YYYY-MM-DD（含），与 from 相差不超过 31 天"})";

// An opened fragment: whoever uses it must close the properties object and the outer object.
constexpr std::string_view kObjectOpen = R"({"type":"object","properties":{)";

std::string QueryCalendarSchema() {
  // The doubled braces are fmt escapes, so the result reads
  // {"type":"object","properties":{"from":…,"to":…},"required":["from","to"]}.
  return fmt::format(R"({}{}}},"required":["from","to"]}})", kObjectOpen, kDateRange);
}

std::string FindFreeSlotsSchema() {
  // The extra properties begin with a comma because kDateRange ends without one.
  return fmt::format("{}{}{}", kObjectOpen, kDateRange,
                     R"(,"duration_min":{"type":"integer","description":"需要的连续分钟数，5–480"},)"
                     R"("window_start":{"type":"string","description":"每天最早 HH:MM，默认 07:00"},)"
                     R"("window_end":{"type":"string","description":"每天最晚 HH:MM，默认 23:00"}},)"
                     R"("required":["from","to","duration_min"]})");
}

// The artifact is one object, either a full constraint_set or a patch, as its description states.
constexpr std::string_view kPreviewScheduleSchema =
    R"({"type":"object","properties":{"artifact":{"type":"object","description":)"
    R"("完整产物：新建是 constraint_set（type、plan_title、horizon_days、task_defs、constraints），)"
    R"(修改是 patch（type、summary、ops）"}},"required":["artifact"]})";

// Each spec copies its strings, so specs do not depend on the lifetime of the views passed in.
llm::ToolSpec Spec(std::string_view name, std::string_view description, std::string_view schema) {
  return llm::ToolSpec{
      .Name = std::string(name), .Description = std::string(description), .Parameters = std::string(schema)};
}

}  // namespace

// With a current plan, submit_plan is not offered, so the model can only patch the plan or ask
// questions. Without one, it gets the calendar-only patch, submit_plan and questions.
std::vector<llm::ToolSpec> submitSpecs(bool has_current_plan) {
  if (has_current_plan)
    return {Spec(kProposePatch, kPatchForPlan, kProposePatchSchema),
            Spec(kAskQuestions, kAskQuestionsText, kAskQuestionsSchema)};
  return {Spec(kProposePatch, kPatchForCalendar, kProposePatchSchema),
          Spec(kSubmitPlan, kSubmitPlanText, kSubmitPlanSchema),
          Spec(kAskQuestions, kAskQuestionsText, kAskQuestionsSchema)};
}

// The two calendar schemas are rebuilt with fmt on every call; the preview schema is a constant.
std::vector<llm::ToolSpec> plannerSpecs() {
  return {Spec(kQueryCalendar, kQueryCalendarText, QueryCalendarSchema()),
          Spec(kFindFreeSlots, kFindFreeSlotsText, FindFreeSlotsSchema()),
          Spec(kPreviewSchedule, kPreviewScheduleText, kPreviewScheduleSchema)};
}

bool IsSubmitTool(std::string_view name) {
  // These are the three tools whose descriptions say the turn ends once they succeed.
  return name == kSubmitPlan || name == kAskQuestions || name == kProposePatch;
}

toolEnv newToolEnv(const ChatInput& normalised, std::string zone, std::chrono::system_clock::time_point now) {
  // Only the planner part of the environment is set; the zone and now are what the calendar tools
  // read local days and the current minute from.
  return toolEnv{.planner = plannerTools{.request = normalised, .zone = std::move(zone), .now = now}};
}

}  // namespace tarvo::agent
