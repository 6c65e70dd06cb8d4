// Whole conversations through the desktop's chat: the agent server, the
// model service configured from the environment, the turn pipeline and the
// run journal in SQLite, with the model service scripted per test. Each
// conversation is checked frame by frame as the page receives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "desktop/conversation_harness.h"

namespace tarvo::desktop::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Scripts.

std::string Quoted(std::string_view s) { return jsjson::Marshal(std::string(s)).value(); }

std::string Text(std::string_view s) { return "{\"text\":" + Quoted(s) + "}"; }
std::string Call(std::string_view id, std::string_view name, std::string_view arguments) {
  return "{\"tool_call\":{\"index\":0,\"id\":" + Quoted(id) + ",\"name\":" + Quoted(name) +
         ",\"arguments\":" + Quoted(arguments) + "}}";
}
std::string Pause(int ms) { return "{\"pause_ms\":" + std::to_string(ms) + "}"; }

// A streamed answer of these steps, closed with [DONE].
std::string Streamed(std::initializer_list<std::string> steps) {
  std::string out = "{\"steps\":[";
  for (const std::string& s : steps) out += s + ",";
  return out + "{\"done\":true}]}";
}
std::string Unavailable() { return R"({"status":503,"body":"{\"error\":{\"message\":\"overloaded\"}}"})"; }

std::string List(const std::vector<std::string>& replies) {
  std::string out = "[";
  for (size_t i = 0; i < replies.size(); ++i) out += (i ? "," : "") + replies[i];
  return out + "]";
}
std::string ScriptOf(const std::string& route, const std::vector<std::string>& main) {
  return "{\"router\":" + List({Streamed({Text(route)})}) + ",\"main\":" + List(main) + "}";
}

std::string Route(std::string_view intent, bool ready) {
  return "{\"intent\":\"" + std::string(intent) + "\",\"ready\":" + (ready ? "true" : "false") +
         R"(,"missing":[],"topic_shift":false,"web":false,"slots":[],"limits":{},)"
         R"("notes":{"confirmed":["考研数学"],"rejected":[],"open":[],"prefs":[]}})";
}
const std::string kChat = Route("chat", false);
const std::string kNewPlan = Route("new_plan", true);
const std::string kEditPlan = Route("edit_plan", true);

// submit_plan's arguments: a week of two concrete tasks under a study cap
// and a weekly evening class.
const std::string kPlanArgs =
    R"({"plan_title":"考研数学","horizon_days":7,"task_defs":[)"
    R"({"key":"math_papers","title":"高数真题限时训练","category":"study","duration_min":90,)"
    R"("frequency":{"type":"daily"},"priority":"high","notes":"1. 限时做一套真题 2. 对答案"},)"
    R"({"key":"wrong_review","title":"错题本重做","category":"study","duration_min":60,)"
    R"("frequency":{"type":"per_week","count":3},"priority":"mid","notes":"1. 重做本周错题"}],)"
    R"("constraints":[{"type":"daily_cap","category":"study","max_minutes":240},)"
    R"({"type":"busy_window","weekday":3,"start":"18:00","end":"22:00","label":"周三晚课"}],)"
    R"("clarifications_needed":[]})";

std::string Fenced(std::string_view json) { return "```json\n" + std::string(json) + "\n```"; }

// ---------------------------------------------------------------------------

using ConversationTest = Conversation;

// Each text step of the single main reply arrives as its own delta line, in order and unmerged,
// and the turn still costs one router call and one main call.
TEST_F(ConversationTest, PlainReplyStreamsInPieces) {
  Script(ScriptOf(kChat, {Streamed({Text("你好，"), Text("我是 Tarvo。"), Text("今天想安排什么？")})}));
  const Turn t = Say("run-chat", "你好");
  EXPECT_EQ(t.status, 202);
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 run-chat conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 attempt=0 你好，", "delta 43 attempt=0 我是 Tarvo。",
                                   "delta 43 attempt=0 今天想安排什么？", "status 46 completed", "done 47"));
  // The model sees a system message first and the user's words last, so nothing is appended after
  // the user turn before the call.
  EXPECT_EQ(RouterCalls(), 1u);
  const auto calls = MainCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].messages.front().role, "system");
  EXPECT_THAT(calls[0].messages.back().text(), HasSubstr("你好"));
}

// A submit_plan call that passes the checks becomes a constraint_set artifact; only the prose
// streamed before the call becomes a delta.
TEST_F(ConversationTest, NewPlanSubmittedAndAcceptedWithItsPreview) {
  Script(ScriptOf(kNewPlan, {Streamed({Text("给你排好了："), Call("s1", "submit_plan", kPlanArgs)})}));
  const Turn t = Say("run-plan", "帮我排一周考研数学，每天不超过四小时，周三晚上有课");
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 run-plan conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 attempt=0 给你排好了：", "artifact 46 constraint_set feasibility=FEASIBLE",
                                   "status 47 completed", "done 48"));
  // PayloadHead gives typed access to the plan fields, while the constraints are checked below as
  // substrings of the raw payload text.
  const agent::artifactFrame a = FirstArtifact(t.frames);
  auto payload = jsjson::Decode<PayloadHead>(a.payload.text);
  ASSERT_OK(payload);
  EXPECT_EQ(payload->type, "constraint_set");
  EXPECT_EQ(payload->plan_title, "考研数学");
  EXPECT_EQ(payload->horizon_days, 7);
  ASSERT_EQ(payload->task_defs.size(), 2u);
  EXPECT_EQ(payload->task_defs[0].key, "math_papers");
  EXPECT_EQ(payload->task_defs[0].duration_min, 90);
  EXPECT_EQ(payload->task_defs[1].title, "错题本重做");
  EXPECT_THAT(a.payload.text, HasSubstr(R"("max_minutes":240)"));
  EXPECT_THAT(a.payload.text, HasSubstr(R"("label":"周三晚课")"));
  // One call: an accepted submission ends the attempt without going back.
  EXPECT_EQ(MainCalls().size(), 1u);
}

// The first reply's single task repeats the plan title, which gets it rejected; the second reply
// carries kPlanArgs and is accepted.
TEST_F(ConversationTest, RejectedSubmissionIsRepairedWithinTheAttempt) {
  // The first plan's only task is the goal itself; the model hears why and
  // submits concrete tasks.
  const std::string vague =
      R"({"plan_title":"考研数学","horizon_days":7,"task_defs":[{"key":"goal","title":"考研数学",)"
      R"("category":"study","duration_min":120,"frequency":{"type":"daily"}}],"constraints":[]})";
  // Main replies are consumed in order, one per call, so this script allows exactly one repair
  // round.
  Script(ScriptOf(kNewPlan, {Streamed({Text("方案如下。"), Call("s1", "submit_plan", vague)}),
                             Streamed({Text("改好了。"), Call("s2", "submit_plan", kPlanArgs)})}));
  const Turn t = Say("run-repair", "帮我排一周考研数学");
  // The texts of the two calls stream back to back, while the answer joins
  // them with a blank line; the joined prose then replaces the streamed one
  // at the end of the turn, after the artifact.
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 run-repair conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 attempt=0 方案如下。", "delta 43 attempt=0 改好了。",
                                   "artifact 46 constraint_set feasibility=FEASIBLE",
                                   "delta 43 attempt=1 方案如下。\n\n改好了。", "status 47 completed", "done 48"));
  auto payload = jsjson::Decode<PayloadHead>(FirstArtifact(t.frames).payload.text);
  ASSERT_OK(payload);
  ASSERT_EQ(payload->task_defs.size(), 2u);
  EXPECT_EQ(payload->task_defs[0].title, "高数真题限时训练");

  const auto calls = MainCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The rejection reaches the model as the tool result answering call s1, placed last in the
  // second call's messages.
  const SentMessage& answer = calls[1].messages.back();
  EXPECT_EQ(answer.role, "tool");
  EXPECT_EQ(answer.tool_call_id, "s1");
  EXPECT_THAT(answer.text(), StartsWith(R"({"accepted":false,)"));
  EXPECT_THAT(answer.text(), HasSubstr("任务「考研数学」就是目标本身，不可执行"));
}

// kPlanState is the plan sent with the request; its task math already lasts 60 minutes, so a patch
// that sets 60 changes nothing.
const std::string kPlanState =
    R"({"plan":{"id":"7c1e2f60-0000-4000-8000-000000000001","title":"考研数学","horizon_start":"2027-03-10",)"
    R"("horizon_days":7,"timezone":"Asia/Shanghai","status":"active","version":1},)"
    R"("task_defs":[{"key":"math","title":"高数","category":"study","duration_min":60,)"
    R"("frequency":{"type":"daily"},"priority":"mid"}],"constraints":[],"blocks":[]})";

// With nothing to change, the turn completes with the patch summary as an attempt=1 delta and
// emits no artifact; the expected line has the summary without its trailing full stop.
TEST_F(ConversationTest, PatchThatChangesNothingCompletesWithItsSummary) {
  Script(ScriptOf(kEditPlan, {Streamed({Text("不用改。"), Call("p1", "propose_patch",
                                                                 R"({"summary":"时长保持不变。","ops":[)"
                                                                 R"({"op":"update_task_def","key":"math",)"
                                                                 R"("patch":{"duration_min":60}}]})")})}));
  // Say's third argument is extra request JSON, given as a fragment that begins with a comma.
  const Turn t = Say("run-noop", "把高数改成 60 分钟", ",\"plan\":" + kPlanState);
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 run-noop conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 attempt=0 不用改。", "delta 43 attempt=1 时长保持不变",
                                   "status 46 completed", "done 47"));
}

// 02:00–03:00 UTC is 10:00–11:00 in Shanghai (UTC+8), so the 10:30–11:30 block overlaps the
// meeting from 10:30 to 11:00, which is the span named in the question.
TEST_F(ConversationTest, FixedBlockOverASharedOneBecomesAConflictCard) {
  // The shared meeting is 10:00–11:00 on 2027-03-11 in Shanghai; the plan
  // pins a dentist visit at 10:30 the same day.
  const std::string shared =
      R"(,"sharedBlocks":[{"id":"s1","title":"部门例会","category":"work","start_utc":"2027-03-11T02:00:00.000Z",)"
      R"("end_utc":"2027-03-11T03:00:00.000Z","status":"planned"}])";
  const std::string args =
      R"({"plan_title":"考研数学","horizon_days":7,"task_defs":[{"key":"math","title":"高数真题限时训练",)"
      R"("category":"study","duration_min":60,"frequency":{"type":"daily"},"notes":"1. 做一套真题"}],)"
      R"("constraints":[{"type":"fixed_block","date":"2027-03-11","start":"10:30","end":"11:30",)"
      R"("title":"看牙","category":"life"}],"clarifications_needed":[]})";
  // The reply is a bare tool call with no prose, so the first delta is the attempt=1 conflict text
  // rather than model output.
  Script(ScriptOf(kNewPlan, {Streamed({Call("s1", "submit_plan", args)})}));
  const Turn t = Say("run-conflict", "帮我排一周考研数学，周四十点半去看牙", shared);
  const std::string overlap = "2027-03-11 10:30–11:00「看牙」和「部门例会」时间重叠，怎么处理？";
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 run-conflict conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 attempt=1 这些时间撞了，日程还没改：\n" + overlap,
                                   "artifact 46 question_card", "status 47 completed", "done 48"));
  // The whole card is compared byte for byte: one question, the overlap sentence and four fixed
  // options.
  EXPECT_EQ(FirstArtifact(t.frames).payload.text,
            R"({"type":"question_card","title":"需要先解决时间冲突","questions":[{"text":")" + overlap +
                R"(","options":["先调整已有安排","修改新安排的时间","暂不添加新安排","这两件可以同时进行"]}]})");
}

// The set is sent as fenced prose rather than as a tool call, and the first reply cuts it off
// partway.
TEST_F(ConversationTest, TruncatedArtifactInTheReplyIsRepaired) {
  const std::string set =
      R"({"type":"constraint_set","plan_title":"考研数学","horizon_days":7,"task_defs":[{"key":"math",)"
      R"("title":"高数真题限时训练","category":"study","duration_min":60,"frequency":{"type":"daily"},)"
      R"("notes":"1. 做一套真题"}],"constraints":[],"clarifications_needed":[]})";
  const std::string fenced = Fenced(set);
  // The cut ends just before the "frequency" key, leaving both the fence and the JSON object
  // unclosed.
  const std::string cut = fenced.substr(0, fenced.find("\"frequency\""));
  // Splitting the prose over two text steps checks that the retained assistant message joins them.
  Script(ScriptOf(kNewPlan, {Streamed({Text("好的，"), Text("计划如下：\n"), Text(cut)}),
                             Streamed({Text("补全如下：\n"), Text(fenced)})}));
  const Turn t = Say("run-cut", "帮我排一周考研数学");
  // The cut JSON never shows up as a delta, only the prose before it; attempt 1 opens with an
  // empty delta before its own text.
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 run-cut conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 attempt=0 好的，", "delta 43 attempt=0 计划如下：", "delta 43 attempt=1",
                                   "delta 43 attempt=1 补全如下：", "artifact 47 constraint_set feasibility=FEASIBLE",
                                   "status 48 completed", "done 49"));
  const auto calls = MainCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The repair request is the last message of the second call and ends with the note for truncated
  // or prose-only output.
  const std::string repair = calls[1].messages.back().text();
  EXPECT_THAT(repair, HasSubstr("【修正要求】上一次输出未通过校验。"));
  EXPECT_THAT(repair, EndsWith("\n输出被截断或只有文字。本轮必须直接输出完整闭合的 ```json "
                               "产物：省略冗长 notes，但保留用户要求的任务和约束；不能用漏项来伪装成功。"));
  // The cut answer stays in the conversation, before the repair request.
  const auto& msgs = calls[1].messages;
  // The cut answer is kept as the assistant message just before the repair request, with all three
  // of its text steps concatenated.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 2].role, "assistant");
  EXPECT_EQ(msgs[msgs.size() - 2].text(), "好的，计划如下：\n" + cut);
}

// Three 503 replies use up the attempts; a fourth main reply would never be requested.
TEST_F(ConversationTest, ThreeFailedCallsEndTheTurn) {
  Script(ScriptOf(kNewPlan, {Unavailable(), Unavailable(), Unavailable()}));
  const Turn t = Say("run-down", "帮我排一周考研数学");
  // Attempts 1 and 2 open with empty deltas, the third carries the failure notice, and the turn
  // then ends with an artifact_invalid error and the failed status.
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 run-down conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 attempt=1", "delta 43 attempt=2",
                                   "delta 43 attempt=3 模型连接失败，本轮未修改日程，请重试。",
                                   "error 45 artifact_invalid 本轮未完成有效生成，日程未修改，请重试",
                                   "status 46 failed", "done 47"));
  const auto calls = MainCalls();
  ASSERT_EQ(calls.size(), 3u);
  // The retry after a failed call tells the model that the previous upstream call failed.
  EXPECT_THAT(calls[1].messages.back().text(), EndsWith("\n上一轮上游失败，本轮重新生成完整答案。"));
}

TEST_F(ConversationTest, StalledStreamIsCutAndTheNextAttemptAnswers) {
  // Quiet for longer than the 25 s watchdog after the first words.
  Script(ScriptOf(kChat, {Streamed({Text("我想想"), Pause(27000), Text("……")}), Streamed({Text("你好！")})}));
  const auto started = std::chrono::steady_clock::now();
  // The 45 s limit leaves room for the watchdog wait plus the second attempt.
  const Turn t = Say("run-stall", "你好", "", 45s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 run-stall conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 attempt=0 我想想", "delta 43 attempt=1", "delta 43 attempt=1 你好！",
                                   "status 46 completed", "done 47"));
  // The lower bound shows the first attempt waited out the watchdog; the upper bound shows it did
  // not wait for the pause to end.
  EXPECT_GE(took, 25s);
  EXPECT_LT(took, 27s) << "the watchdog, not the end of the pause, ended the first attempt";
  const auto calls = MainCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The prompt after a stall asks for a compact answer with fewer tasks and constraints and no
  // notes.
  EXPECT_THAT(calls[1].messages.back().text(),
              EndsWith("\n上一轮输出超时或被截断。本轮请精简：JSON 单行紧凑、task_defs ≤4、constraints ≤6、省略 notes。"));
}

// The desktop mounts only the chat route and keeps no run registry, so a
// run is cancelled by the agent's cancel operation where a server mounts it
// (the chat harness does, at /cancel/ID), here on the same provider,
// router and journal as the desktop's.
TEST_F(ConversationTest, CancelDuringAPausedCallInterrupts) {
  Script(ScriptOf(kChat, {Streamed({Text("我在查"), Pause(20000), Text("……")})}));
  // The chat is assembled by hand on the fixture's environment and journal, with its own
  // RunRegistry, so that /cancel can find the run.
  agent::Chat chat;
  ASSERT_OK_AND_ASSIGN(agent::ProviderSetup setup, agent::ProviderFromEnvWith(env()));
  chat.Provider = setup.provider;
  chat.Router = agent::RouterFromEnv(setup.provider, env());
  chat.MaxTokens = setup.maxTokens;
  chat.Journal = journal_;
  chat.Runs = std::make_shared<agent::RunRegistry>();
  // Turn forwards to Chat::run unchanged, so the turn itself is the same as the desktop's.
  chat.Turn = [](const Context& c, const agent::Emit& emit, const agent::Chat& ch, agent::ChatInput& in) {
    return ch.run(c, emit, in);
  };
  agent::testing::ChatServer server(chat);

  agent::testing::StreamClient c(server.port(), server.post(Body("run-cancel", "你好")));
  // Cancelling only after the first words arrive guarantees the run is inside its 20 s pause.
  c.read("我在查");
  const auto started = std::chrono::steady_clock::now();
  const auto cancel = tarvo::testing::RawRequest(server.port(), server.request("POST", "/cancel/run-cancel", ""));
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"ok\":true,\"status\":\"interrupted\"}\n");
  c.read_all();
  // Ending within 5 s shows the cancel interrupted the paused call rather than waiting out the
  // pause.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(c.closed_by_peer());
  const Turn t = Finish(c, "run-cancel");
  // The interrupted turn records no error line, only the status and done frames.
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 run-cancel conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 attempt=0 我在查", "status 45 interrupted", "done 46"));
  server.stop();
}

// At shutdown the desktop stops its server, then the runs left going: the
// paused run ends as interrupted in the journal.
TEST_F(ConversationTest, ShutdownInterruptsARunThatGoesOn) {
  Script(ScriptOf(kChat, {Streamed({Text("我在查"), Pause(20000), Text("……")})}));
  {
    // The client lives only inside this block, so the run keeps going with no reader attached when
    // shutdown begins.
    agent::testing::StreamClient c(server_->port(), Post(Body("run-stop", "你好")));
    c.read("我在查");
  }
  const auto started = std::chrono::steady_clock::now();
  // The server is stopped before the model service, and both must return well before the 20 s
  // pause would end on its own.
  server_->stop();
  model_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The journal, not a client, is the evidence here: the run is finished and its stored frames end
  // as interrupted.
  ASSERT_OK_AND_ASSIGN(auto read, journal_->Read(Context::Background(), "run-stop", "", 0));
  EXPECT_TRUE(read.finished);
  std::string frames;
  for (const std::string& f : read.frames) frames += f;
  EXPECT_THAT(RenderAll(frames), ElementsAre("accepted 42 run-stop conv-1", "progress 43 Thinking", "notes 44",
                                             "delta 43 attempt=0 我在查", "status 45 interrupted", "done 46"));
}

// Three clients post the same body and therefore join one run: one stays, one leaves after the
// first words, and one comes back.
TEST_F(ConversationTest, ClientThatComesBackGetsEveryFrameOnce) {
  Script(ScriptOf(kChat, {Streamed({Text("第一段。"), Pause(1500), Text("第二段。")})}));
  const std::string request = Post(Body("run-resume", "你好"));
  agent::testing::StreamClient stayer(server_->port(), request);
  stayer.read("第一段");
  {
    // The leaver sees only the frames up to the first text before it drops.
    agent::testing::StreamClient leaver(server_->port(), request);
    leaver.read("第一段");
    EXPECT_THAT(RenderAll(leaver.frames()), ElementsAre("accepted 42 run-resume conv-1", "progress 43 Thinking",
                                                        "notes 44", "delta 43 attempt=0 第一段。"));
  }
  // The returner reconnects during the 1.5 s pause and must receive every frame from the start,
  // with none repeated.
  agent::testing::StreamClient returner(server_->port(), request);
  returner.read_all();
  stayer.read_all();
  EXPECT_TRUE(returner.closed_by_peer());
  // Identical frame sequences show the returner got exactly what the uninterrupted client got.
  EXPECT_EQ(returner.frames(), stayer.frames());
  const Turn t = Finish(returner, "run-resume");
  EXPECT_THAT(t.lines, ElementsAre("accepted 42 run-resume conv-1", "progress 43 Thinking", "notes 44",
                                   "delta 43 attempt=0 第一段。", "delta 43 attempt=0 第二段。",
                                   "status 46 completed", "done 47"));
  // One run: the model was asked once.
  EXPECT_EQ(RouterCalls(), 1u);
  EXPECT_EQ(MainCalls().size(), 1u);
}

}  // namespace
}  // namespace tarvo::desktop::testing
