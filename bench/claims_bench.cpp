// The prose check of one artifact: about 2 KB of the model's Chinese prose
// against four task definitions and 60 blocks over four weeks, every clause
// consistent, so the whole text is read. Target: under 2 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/internal/claims.h"
#include "engine/calendar.h"

namespace tarvo::agent {
namespace {

// Block times are built from local dates and minutes in this zone, and checkClaims is given the
// same zone, so the prose's local clock times line up with the blocks.
constexpr std::string_view kZone = "Asia/Shanghai";

// Each figure in the prose matches the routines and definitions below. For example, 真题练习 says
// 每周2次, 每次1小时半 and 09:00 on 周六、周日, which matches weekly count 2, 90 minutes, start 9 * 60 and
// weekdays {6, 0}.
constexpr std::string_view kProse =
    "好的，我按你说的情况把四个月的备考和锻炼排成了一个可以长期坚持的节奏，先说整体思路：工作日白天上班，"
    "晚上和周末是主要的投入时间，所以把需要整块专注的内容放在周末上午，碎片化的内容放在每天早上。\n"
    "1. 背单词：每天早上 07:30 开始，每次20分钟，用通勤前的时间完成当天的新词和复习，背单词一周 7 次，"
    "遇到加班也尽量不要断。\n"
    "2. 真题练习：安排在周六、周日上午，真题练习每周2次，每次1小时半，09:00 开始，做完后当天把错题整理进笔记本；"
    "真题练习09:00开始，这样午饭前能完成一整套阅读和翻译。\n"
    "3. 跑步：跑步安排在周二、周四和周六，跑步每周3次，每次30分钟，晚上19:00后出门，"
    "配速控制在能说话的程度即可，膝盖有不适就改成快走。\n"
    "4. 力量训练：力量训练放在周一和周三，力量训练每周两次，每次45分钟，18:30 开始，"
    "以深蹲、硬拉和俯卧撑为主，动作质量优先。\n"
    "另外几点说明：周五晚上完全空出来，留给休息和临时安排；如果某天实在太累，可以把当天的跑步换成拉伸，"
    "但不要连续两次跳过。每周日晚上花十分钟回顾这一周完成了哪些任务，下周需要调整什么，"
    "有变化直接告诉我，我再帮你改。整体每天投入大约一到两个小时，周末会多一些，"
    "这个强度对上班族来说是可以长期维持的。考试前一个月我们再把真题的比重往上调，"
    "到时候跑步可以减到每周两次左右，保证睡眠。最后提醒一下：背单词贵在每天坚持，"
    "哪怕只有十分钟也比完全不做要好；真题练习要计时，按考试的节奏来做，这样到考场上才不会慌。"
    "饮食方面多吃蛋白质和蔬菜，少熬夜，周末上午的真题练习之前吃好早饭。\n"
    "如果你觉得哪里不合适，比如想把跑步换到早上，或者想增加口语练习，直接告诉我，我在这个基础上修改。";

// Only key, title, frequency and duration are set; every other TaskDef field keeps its default.
engine::TaskDef Def(std::string key, std::string title, std::string freq, int64_t count, int64_t minutes) {
  engine::TaskDef d;
  d.key = std::move(key);
  d.title = std::move(title);
  d.frequency = {std::move(freq), count};
  d.duration_min = minutes;
  return d;
}

// start is in minutes after local midnight, and weekdays use 0 for Sunday through 6 for Saturday,
// as the weekday computed in Blocks gives.
struct Routine {
  std::string key;
  std::string title;
  std::vector<int> weekdays;
  int64_t start;
  int64_t minutes;
};

// Four weeks from Monday 2025-03-03 of the four routines and one meeting a
// week without a task.
std::vector<engine::Block> Blocks() {
  // The meeting has an empty key, so its blocks carry no task_key. 7 * 60 + 30 = 450 is 07:30.
  const std::vector<Routine> routines = {{"words", "背单词", {0, 1, 2, 3, 4, 5, 6}, 7 * 60 + 30, 20},
                                         {"exam", "真题练习", {6, 0}, 9 * 60, 90},
                                         {"run", "跑步", {2, 4, 6}, 19 * 60, 30},
                                         {"gym", "力量训练", {1, 3}, 18 * 60 + 30, 45},
                                         {"", "组会", {5}, 14 * 60, 60}};
  const std::vector<std::string> days = engine::DayList("2025-03-03", 28, kZone).value();
  std::vector<engine::Block> out;
  for (size_t i = 0; i < days.size(); ++i) {
    // Day 0 is Monday, so (0 + 1) % 7 = 1. Day 5 is Saturday and gives 6, and day 6 is Sunday and
    // gives 0.
    const int weekday = static_cast<int>((i + 1) % 7);
    for (const Routine& r : routines) {
      if (std::find(r.weekdays.begin(), r.weekdays.end(), weekday) == r.weekdays.end()) continue;
      engine::Block b;
      b.task_key = r.key;
      b.title = r.title;
      b.start_utc = engine::UTCAt(days[i], r.start, kZone).value();
      // The end is counted from the same local day: for the exam, 540 + 90 = 630 minutes, which is
      // 10:30.
      b.end_utc = engine::UTCAt(days[i], r.start + r.minutes, kZone).value();
      out.push_back(std::move(b));
    }
  }
  return out;
}

void BM_CheckClaims(benchmark::State& state) {
  const std::vector<engine::TaskDef> defs = {
      Def("words", "背单词", "daily", 0, 20), Def("exam", "真题练习", "weekly", 2, 90),
      Def("run", "跑步", "weekly", 3, 30), Def("gym", "力量训练", "weekly", 2, 45)};
  // 28 word sessions, 8 exam sessions, 12 runs, 8 strength sessions, 4 meetings.
  const std::vector<engine::Block> blocks = Blocks();
  // A non-empty result is a flag message, so one check outside the timed loop aborts the run
  // unless the prose passes. Only the fully consistent case, read to the end, gets timed.
  const std::string first = checkClaims(kProse, defs, blocks, kZone);
  if (!first.empty()) {
    std::fprintf(stderr, "consistent prose flagged: %s\n", first.c_str());
    std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(checkClaims(kProse, defs, blocks, kZone));
  state.counters["prose_bytes"] = static_cast<double>(kProse.size());
  state.counters["blocks"] = static_cast<double>(blocks.size());
}
BENCHMARK(BM_CheckClaims)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvo::agent
