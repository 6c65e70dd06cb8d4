// The chat endpoint over real loopback HTTP: every refusal byte for byte,
// journalled runs that clients leave, rejoin and cancel, and direct mode.
#include "agent/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/chat_harness.h"
#include "agent/memory_journal.h"

namespace tarvo::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ChatServer;
using testing::ExpectErrorAnswer;
using testing::IdleProvider;
using testing::MemoryJournal;
using testing::PollingJournal;
using testing::Script;
using testing::ScriptedTurn;
using testing::StreamClient;
using tarvo::testing::RawConnection;
using tarvo::testing::RawRequest;

// Background context for seeding and finishing runs straight in the journal, outside any request.
const Context bg = Context::Background();

// Joins n copies of s, or nothing when n is zero or less. "字" is one UTF-16 unit in three UTF-8
// bytes and "😀" is a surrogate pair, two units in four bytes, so the repeat count alone sets the
// length the server measures.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// Splices its parts into the JSON as they stand, with no escaping, so callers write JSON escapes
// such as "\\t" themselves. Without seq_base the run is numbered from 0, so frames run 1 to 4.
std::string Body(std::string_view text, std::string_view id = "r1", std::string_view conv = "c1") {
  return "{\"text\":\"" + std::string(text) + "\",\"request_id\":\"" + std::string(id) +
         "\",\"conversation_id\":\"" + std::string(conv) + "\"}";
}

// The frames of a whole scripted run, written out by hand.
std::string Accepted(std::string_view id, std::string_view conv, int64_t seq) {
  // Renders bytes identical to what the scripted turn's "accepted" frame produces, so a run with
  // seq base 0 starts at id 1.
  return "id: " + std::to_string(seq) + "\nevent: accepted\ndata: {\"request_id\":\"" + std::string(id) +
         "\",\"conversation_id\":\"" + std::string(conv) + "\",\"seq\":" + std::to_string(seq) + "}\n\n";
}
// Every delta of a run carries the same seq, base + 2, as the scripted turn emits it; the text
// matches ScriptedTurn::DeltaText(i).
std::string Delta(int64_t seq, int i) {
  return "id: " + std::to_string(seq) + "\nevent: delta\ndata: {\"seq\":" + std::to_string(seq) + ",\"text\":\"第" +
         std::to_string(i) + "段 <&>\",\"attempt\":0}\n\n";
}
// The status frame at status_seq and the done frame one after it: Ending(3, "completed") yields id
// 3 then id 4.
std::string Ending(int64_t status_seq, std::string_view state) {
  const std::string s = std::to_string(status_seq), d = std::to_string(status_seq + 1);
  return "id: " + s + "\nevent: status\ndata: {\"seq\":" + s + ",\"state\":\"" + std::string(state) + "\"}\n\n" +
         "id: " + d + "\nevent: done\ndata: {\"seq\":" + d + "}\n\n";
}
// With base 40 and no deltas this gives accepted 41, status 43 and done 44; with base 0 and three
// deltas, accepted 1, three frames with id 2, status 3, done 4.
std::string WholeRun(std::string_view id, std::string_view conv, int deltas, int64_t base = 0) {
  std::string out = Accepted(id, conv, base + 1);
  for (int i = 0; i < deltas; ++i) out += Delta(base + 2, i);
  return out + Ending(base + 3, "completed");
}

// Counts subscriber changes: subscribers is the net number attached now, joined counts each
// attachment ever seen; run and tool reports are ignored.
class CountingObserver : public Observer {
 public:
  void ObserveRun(std::string_view, int, const RunMeta&) override {}
  void ObserveSubscriber(int d) override {
    subscribers += d;
    if (d > 0) ++joined;
  }
  void ObserveTool(std::string_view, std::chrono::nanoseconds, bool) override {}
  std::atomic<int> subscribers{0};
  std::atomic<int> joined{0};
};

// Polls cond for up to five seconds.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  // Returns true at the first check that holds, false on the first failed check after the
  // deadline, sleeping 5 ms between checks.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The journal and observer outlive each start(), while start() builds a fresh turn and server
// around them. Members are destroyed in reverse order, so server_ goes before turn_, observer_ and
// journal_, which its handler uses.
class ChatTest : public ::testing::Test {
 protected:
  void start(Script script = {}) {
    turn_ = std::make_unique<ScriptedTurn>(script);
    Chat chat;
    chat.Provider = std::make_shared<IdleProvider>();
    chat.Turn = turn_->fn();
    chat.Journal = journal_;
    chat.Runs = std::make_shared<RunRegistry>();
    chat.Observer = observer_;
    // Called on server threads while the test changes owner_, hence the lock; the context is
    // ignored and the current owner_ returned.
    chat.OwnerFromContext = [this](const Context&) {
      absl::MutexLock lock(&owner_mu_);
      return owner_;
    };
    server_ = std::make_unique<ChatServer>(std::move(chat));
  }
  void set_owner(std::string owner) {
    absl::MutexLock lock(&owner_mu_);
    owner_ = std::move(owner);
  }
  std::string state(std::string_view id) const {
    auto r = journal_->run(id);
    return r ? r->state : "<none>";
  }
  // Every frame the journal holds for the run, joined.
  std::string journalled(std::string_view id) const {
    std::string out;
    if (auto r = journal_->run(id))
      for (const auto& f : r->frames) out += f;
    return out;
  }
  // Sends an empty body; the method can be changed to check the 405 answer.
  tarvo::testing::RawResponse Cancel(std::string_view id, std::string_view method = "POST") const {
    return RawRequest(server_->port(), server_->request(method, "/cancel/" + std::string(id), ""));
  }

  std::shared_ptr<MemoryJournal> journal_ = std::make_shared<MemoryJournal>();
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
  std::unique_ptr<ScriptedTurn> turn_;
  std::unique_ptr<ChatServer> server_;
  absl::Mutex owner_mu_;
  std::string owner_ ABSL_GUARDED_BY(owner_mu_);
};

TEST_F(ChatTest, RefusalsAreExactErrorAnswers) {
  start();
  // r-alice is owned by alice and r-c1 belongs to conversation c1, so requests reusing those ids
  // from bob or from c2 hit the journal's 403 and 409 verdicts.
  ASSERT_TRUE(journal_->Begin(bg, "r-alice", "c1", "alice").value());
  ASSERT_TRUE(journal_->Begin(bg, "r-c1", "c1", "").value());
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::function<void(Chat&)> change;
    int status;
    std::string code;
    std::string message;
  };
  // 2001 units either way, but astral2001 is only 2000 code points, so refusing it shows the count
  // is in UTF-16 units.
  const std::string chinese2001 = Repeat("字", 2001);
  const std::string astral2001 = Repeat("字", 1999) + "😀";
  // One byte past the 128 bytes that RequestIDs shows passing.
  const std::string id129(129, 'x');
  // The table also fixes the order of checks: the provider is checked before the request id's
  // length, and the text before the provider.
  const Case cases[] = {
      {"GET", "GET", "", {}, 405, "method_not_allowed", "请使用 POST"},
      {"PUT with a body", "PUT", Body("hi"), {}, 405, "method_not_allowed", "请使用 POST"},
      {"empty body", "POST", "", {}, 400, "bad_json", "请求 JSON 无效"},
      {"truncated", "POST", "{\"text\":\"你好\"", {}, 400, "bad_json", "请求 JSON 无效"},
      {"cut inside a string", "POST", "{\"text\":\"你", {}, 400, "bad_json", "请求 JSON 无效"},
      {"unquoted key", "POST", "{text:\"hi\"}", {}, 400, "bad_json", "请求 JSON 无效"},
      {"trailing value", "POST", Body("hi") + " {}", {}, 400, "bad_json", "请求 JSON 无效"},
      {"array", "POST", "[\"hi\"]", {}, 400, "bad_json", "请求 JSON 无效"},
      {"text is a number", "POST", "{\"text\":5}", {}, 400, "bad_json", "请求 JSON 无效"},
      {"plan is a string", "POST", "{\"text\":\"hi\",\"plan\":\"x\"}", {}, 400, "bad_json", "请求 JSON 无效"},
      {"plans is an object", "POST", "{\"text\":\"hi\",\"plans\":{}}", {}, 400, "bad_json", "请求 JSON 无效"},
      {"history holds a string", "POST", "{\"text\":\"hi\",\"history\":[\"x\"]}", {}, 400, "bad_json",
       "请求 JSON 无效"},
      {"seq_base is a string", "POST", "{\"text\":\"hi\",\"seq_base\":\"1\"}", {}, 400, "bad_json", "请求 JSON 无效"},
      {"notes is a list", "POST", "{\"text\":\"hi\",\"notes\":[]}", {}, 400, "bad_json", "请求 JSON 无效"},
      {"notes hold a number", "POST", "{\"text\":\"hi\",\"notes\":{\"open\":[1]}}", {}, 400, "bad_json",
       "请求 JSON 无效"},
      {"sharedBlocks hold a number", "POST", "{\"text\":\"hi\",\"SHAREDBLOCKS\":[1]}", {}, 400, "bad_json",
       "请求 JSON 无效"},
      {"null", "POST", "null", {}, 422, "validation_failed", "请输入 1 至 2000 字"},
      {"no text", "POST", "{}", {}, 422, "validation_failed", "请输入 1 至 2000 字"},
      {"white space only", "POST", Body(" \\t\\n\u3000 "), {}, 422, "validation_failed", "请输入 1 至 2000 字"},
      {"2001 Chinese characters", "POST", Body(chinese2001), {}, 422, "validation_failed", "请输入 1 至 2000 字"},
      {"2001 units with a surrogate pair", "POST", Body(astral2001), {}, 422, "validation_failed",
       "请输入 1 至 2000 字"},
      {"request id of 129 bytes", "POST", Body("hi", id129), {}, 422, "validation_failed", "请求编号过长"},
      {"no provider", "POST", Body("hi", "r-np"), [](Chat& c) { c.Provider = nullptr; }, 503, "model_unconfigured",
       "AI 服务暂未开通，请稍后再试"},
      {"no turn", "POST", Body("hi", "r-nt"), [](Chat& c) { c.Turn = nullptr; }, 503, "model_unconfigured",
       "AI 服务暂未开通，请稍后再试"},
      {"the provider before the request id", "POST", Body("hi", id129), [](Chat& c) { c.Provider = nullptr; }, 503,
       "model_unconfigured", "AI 服务暂未开通，请稍后再试"},
      {"the text before the provider", "POST", Body(""), [](Chat& c) { c.Provider = nullptr; }, 422,
       "validation_failed", "请输入 1 至 2000 字"},
      {"another owner's run", "POST", Body("hi", "r-alice"), {}, 403, "forbidden", "无权访问该对话运行"},
      {"another conversation's request id", "POST", Body("hi", "r-c1", "c2"), {}, 409, "conflict",
       "请求编号已被其他对话使用"},
  };
  set_owner("bob");
  // Each case restores this snapshot before its own change, so a nulled Provider or Turn never
  // leaks into the next case.
  const Chat original = server_->chat();
  for (const Case& c : cases) {
    server_->set([&](Chat& chat) {
      chat = original;
      if (c.change) c.change(chat);
    });
    // Begin counts before the request, so the check below sees only what this case caused.
    const int begins = journal_->begins();
    const auto r = RawRequest(server_->port(), server_->request(c.method, "/chat", c.body));
    ExpectErrorAnswer(r, c.status, c.code, c.message, c.name);
    if (c.status == 405) {
      EXPECT_THAT(r.head, HasSubstr("\r\nAllow: POST\r\n")) << c.name;
    }
    // Only the journal's own verdicts come after Begin.
    EXPECT_EQ(journal_->begins() - begins, c.status == 403 || c.status == 409 ? 1 : 0) << c.name;
  }
  // No refusal may reach the turn.
  EXPECT_EQ(turn_->calls(), 0);
}

// ExpectErrorAnswer pins every other byte of such an answer, so two differing bodies here mean
// differing diagnostic ids.
TEST_F(ChatTest, EveryAnswerHasItsOwnDiagnosticID) {
  start();
  const auto a = RawRequest(server_->port(), server_->post("{}"));
  const auto b = RawRequest(server_->port(), server_->post("{}"));
  ASSERT_EQ(a.status, 422);
  ASSERT_EQ(b.status, 422);
  EXPECT_NE(a.body, b.body);
}

TEST_F(ChatTest, BodiesTheServerCannotTakeGetTheirAnswers) {
  start();
  const int port = server_->port();
  // Declared: the answer comes without a byte of the body sent.
  {
    RawConnection c(port);
    // 300000 declared bytes exceed the 262144-byte limit, so the answer is read up to "}}\n", the
    // end of the error JSON, with no body sent.
    ASSERT_TRUE(c.send("POST /chat HTTP/1.1\r\nHost: " + server_->host() + "\r\nContent-Length: 300000\r\n\r\n"));
    c.read(5s, "}}\n");
    ExpectErrorAnswer(c.response(), 413, "body_too_large", "请求内容过大", "declared");
  }
  // Chunked: refused once the chunks pass the limit.
  {
    RawConnection c(port);
    ASSERT_TRUE(c.send("POST /chat HTTP/1.1\r\nHost: " + server_->host() + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // "10000" is a hex chunk size, 65536 bytes, so five chunks make 327680 bytes; the fourth alone
    // brings the total to exactly the limit.
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    for (int i = 0; i < 5; ++i) c.send(chunk);
    c.read(5s, "}}\n");
    ExpectErrorAnswer(c.response(), 413, "body_too_large", "请求内容过大", "chunked");
  }
  // Broken chunked coding: the body cannot be read.
  {
    RawConnection c(port);
    // "zz" is not a hex chunk size, so the chunked coding cannot be decoded.
    ASSERT_TRUE(c.send("POST /chat HTTP/1.1\r\nHost: " + server_->host() +
                       "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"));
    c.read(5s, "}}\n");
    ExpectErrorAnswer(c.response(), 400, "bad_json", "无法读取请求", "broken chunk");
  }
  // Exactly at the limit it is read.
  std::string body = Body("hi", "r-limit");
  // Trailing spaces keep the JSON valid while padding the body to exactly 262144 bytes.
  body.append(262144 - body.size(), ' ');
  StreamClient at_limit(port, server_->post(body));
  at_limit.read_all();
  EXPECT_EQ(at_limit.response().status, 202);
  EXPECT_EQ(at_limit.frames(), WholeRun("r-limit", "c1", 3));
}

TEST_F(ChatTest, TextLengthIsCountedInUTF16UnitsAfterTrimming) {
  start({.deltas = 0});
  struct Case {
    std::string name;
    std::string text;  // as sent
    int status;
    std::string seen;  // the text the turn gets
  };
  const Case cases[] = {
      {"2000 Chinese", Repeat("字", 2000), 202, Repeat("字", 2000)},
      {"1998 + a pair", Repeat("字", 1998) + "😀", 202, Repeat("字", 1998) + "😀"},
      {"1000 pairs", Repeat("😀", 1000), 202, Repeat("😀", 1000)},
      {"1999 + a pair", Repeat("字", 1999) + "😀", 422, ""},
      {"1001 pairs", Repeat("😀", 1001), 422, ""},
      {"2000 padded", "  \\n" + Repeat("a", 2000) + "\u3000\\t", 202, Repeat("a", 2000)},
      {"2001 ASCII", Repeat("a", 2001), 422, ""},
      {"one letter", "x", 202, "x"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh id per case makes each request start its own run instead of rejoining the previous
    // one.
    const std::string id = "r-len-" + std::to_string(n++);
    StreamClient client(server_->port(), server_->post(Body(c.text, id)));
    client.read_all();
    EXPECT_EQ(client.response().status, c.status) << c.name;
    if (c.status == 202) {
      EXPECT_EQ(client.frames(), WholeRun(id, "c1", 0)) << c.name;
      EXPECT_EQ(turn_->last_text(), c.seen) << c.name;
    }
  }
}

TEST_F(ChatTest, RequestIDs) {
  start({.deltas = 0});
  // Missing: a fresh UUID, reported by the accepted frame.
  StreamClient missing(server_->port(), server_->post("{\"text\":\"hi\",\"conversation_id\":\"c1\"}"));
  missing.read_all();
  std::string id;
  // With no request id the server makes a version-4 UUID and reports it in the accepted frame, and
  // the journal keys the run by it.
  ASSERT_TRUE(RE2::PartialMatch(missing.frames(), "\"request_id\":\"(" + testing::kUUIDPattern + ")\"", &id))
      << missing.frames();
  EXPECT_EQ(missing.frames(), WholeRun(id, "c1", 0));
  EXPECT_EQ(state(id), "completed");

  // 128 bytes pass; keys match whatever their case; frames count on from seq_base.
  const std::string id128(128, 'k');
  // Upper and mixed-case keys are matched, plan_id is accepted, and Seq_Base 40 numbers the frames
  // 41, 42, 43 and 44.
  StreamClient cased(server_->port(), server_->post("{\"TEXT\":\"hi\",\"Request_ID\":\"" + id128 +
                                                    "\",\"CONVERSATION_ID\":\"c9\",\"Seq_Base\":40,\"plan_id\":\"p\"}"));
  cased.read_all();
  EXPECT_EQ(cased.response().status, 202);
  EXPECT_EQ(cased.frames(), WholeRun(id128, "c9", 0, 40));
}

TEST_F(ChatTest, AWholeRunIsStreamedAndJournalledByteForByte) {
  start();
  StreamClient client(server_->port(), server_->post(Body("hi")));
  client.read_all();
  // The server closing the connection means the answer below is complete.
  ASSERT_TRUE(client.closed_by_peer());
  const auto r = client.response();
  EXPECT_EQ(r.status, 202);
  EXPECT_THAT(r.head, HasSubstr("\r\nContent-Type: text/event-stream\r\n"));
  EXPECT_THAT(r.head, HasSubstr("\r\nCache-Control: no-store, no-transform\r\n"));
  EXPECT_THAT(r.head, HasSubstr("\r\nX-Accel-Buffering: no\r\n"));
  const std::string expected = WholeRun("r1", "c1", 3);
  EXPECT_EQ(client.frames(), expected);
  // The answer ends properly, with the last chunk.
  EXPECT_TRUE(r.body.ends_with("\r\n0\r\n\r\n"));

  // The journal's finish may land after the stream ends, so the state is polled.
  ASSERT_TRUE(Eventually([&] { return state("r1") == "completed"; }));
  const auto run = journal_->run("r1").value();
  EXPECT_EQ(journalled("r1"), expected);
  EXPECT_EQ(run.meta.Provider, "scripted");
  EXPECT_EQ(run.meta.InputTokens, 3);
  // Finish ran once for the run.
  EXPECT_EQ(run.finishes, 1);
  EXPECT_EQ(turn_->calls(), 1);
}

// The run is held after its second delta while clients come and go.
class ResumeTest : public ChatTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResumeTest, AClientThatComesBackGetsTheWholeRunThenTheLiveFrames) {
  start({.deltas = 4, .hold_after = 2});
  if (!GetParam()) server_->set([&](Chat& c) { c.Journal = std::make_shared<PollingJournal>(journal_); });
  // Everything emitted before the hold after the second delta.
  const std::string held = Accepted("r1", "c1", 1) + Delta(2, 0) + Delta(2, 1);

  StreamClient stayer(server_->port(), server_->post(Body("hi")));
  stayer.read(Delta(2, 1));
  {
    // Posting the same request id joins the running run rather than starting a second one; leaving
    // the block closes this client mid-run.
    StreamClient leaver(server_->port(), server_->post(Body("hi")));
    leaver.read(Delta(2, 1));
    EXPECT_EQ(leaver.frames(), held);
  }
  // Different text but the same default request id, so it rejoins run r1 and its text is ignored,
  // as calls() == 1 shows below.
  StreamClient returner(server_->port(), server_->post(Body("again, same run")));
  returner.read(Delta(2, 1));
  EXPECT_EQ(returner.frames(), held);
  // stayer and returner remain once the leaver's departure is counted, and only then is the gate
  // opened.
  ASSERT_TRUE(Eventually([&] { return observer_->subscribers == 2; }));

  // Releases the held turn: two more deltas, the status and done follow.
  turn_->open();
  stayer.read_all();
  returner.read_all();
  EXPECT_EQ(stayer.frames(), WholeRun("r1", "c1", 4));
  EXPECT_EQ(returner.frames(), stayer.frames());
  EXPECT_EQ(turn_->calls(), 1);

  // After the end a client gets the same bytes and the stream ends.
  StreamClient late(server_->port(), server_->post(Body("hi")));
  late.read_all();
  EXPECT_TRUE(late.closed_by_peer());
  EXPECT_EQ(late.frames(), stayer.frames());
  EXPECT_TRUE(Eventually([&] { return observer_->subscribers == 0; }));
  // stayer, leaver, returner and late each joined once.
  EXPECT_EQ(observer_->joined, 4);
  EXPECT_EQ(journal_->subscribers("r1"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Journals, ResumeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Subscribed" : "Polled"; });

TEST_F(ChatTest, AJournalledRunOutlivesItsClient) {
  start({.deltas = 3, .hold_after = 1});
  {
    StreamClient client(server_->port(), server_->post(Body("hi")));
    client.read(Delta(2, 0));
    EXPECT_EQ(client.frames(), Accepted("r1", "c1", 1) + Delta(2, 0));
  }
  // The client's departure must be seen before the gate opens, so the run finishes with no client
  // attached.
  ASSERT_TRUE(Eventually([&] { return observer_->subscribers == 0 && observer_->joined == 1; }));
  turn_->open();
  ASSERT_TRUE(Eventually([&] { return state("r1") != "running"; }));
  EXPECT_EQ(state("r1"), "completed");
  // The turn's context never ended, so leaving did not interrupt the journalled run.
  EXPECT_FALSE(turn_->interrupted().Done());
  EXPECT_EQ(journalled("r1"), WholeRun("r1", "c1", 3));
}

TEST_F(ChatTest, CancellingARunningRunInterruptsItWithinTwoSeconds) {
  start({.deltas = 2, .hold_after = 1});
  StreamClient client(server_->port(), server_->post(Body("hi")));
  client.read(Delta(2, 0));
  const auto t0 = std::chrono::steady_clock::now();
  // The cancel request is timed from send to full answer.
  const auto r = Cancel("r1");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_EQ(r.body, "{\"ok\":true,\"status\":\"interrupted\"}\n");
  EXPECT_LT(took, 2s);
  // The answer waited for the run's end.
  EXPECT_EQ(state("r1"), "interrupted");
  EXPECT_TRUE(turn_->interrupted().Done());
  client.read_all();
  // The held wait ended with the context, so no second delta came and the ending is numbered 3 and
  // 4.
  EXPECT_EQ(client.frames(), Accepted("r1", "c1", 1) + Delta(2, 0) + Ending(3, "interrupted"));
  // Now the registry has let it go and the journal knows it has ended.
  const auto again = Cancel("r1");
  EXPECT_EQ(again.body, "{\"ok\":true,\"status\":\"already_finished\"}\n");
}

TEST_F(ChatTest, CancelAnswers) {
  // Held before its first delta, so alice's client sees only the accepted frame.
  start({.deltas = 1, .hold_after = 0});
  // A run of this process owned by alice, held open.
  set_owner("alice");
  StreamClient alices(server_->port(), server_->post(Body("hi", "r-alice")));
  alices.read("event: accepted");
  set_owner("");
  ASSERT_TRUE(journal_->Begin(bg, "r-done", "c1", "").value());
  ASSERT_TRUE(journal_->Finish(bg, "r-done", "completed", {}));
  // r-orphan and r-orphan-2 are running in the journal but unknown to this process's registry.
  ASSERT_TRUE(journal_->Begin(bg, "r-orphan", "c1", "").value());  // an earlier process's
  ASSERT_TRUE(journal_->Begin(bg, "r-orphan-2", "c1", "").value());
  ASSERT_TRUE(journal_->Begin(bg, "r-bobs-old", "c1", "bob").value());

  struct Case {
    std::string name;
    std::string method;
    std::string id;
    std::function<void()> before;
    int status;
    std::string code;  // or the success body
    std::string message;
  };
  const Case cases[] = {
      {"GET", "GET", "r-done", {}, 405, "method_not_allowed", "请使用 POST"},
      {"empty id", "POST", "", {}, 422, "validation_failed", "请求编号无效"},
      {"id of 129 bytes", "POST", std::string(129, 'x'), {}, 422, "validation_failed", "请求编号无效"},
      {"another owner's running run", "POST", "r-alice", [&] { set_owner("bob"); }, 403, "forbidden",
       "无权取消该对话运行"},
      {"another owner's journalled run", "POST", "r-bobs-old", [&] { set_owner("carol"); }, 403, "forbidden",
       "无权取消该对话运行"},
      {"unknown", "POST", "r-nobody", {}, 404, "not_found", "运行不存在"},
      {"finished", "POST", "r-done", {}, 200, "{\"ok\":true,\"status\":\"already_finished\"}\n", ""},
      {"left running by an earlier process", "POST", "r-orphan", {}, 200,
       "{\"ok\":true,\"status\":\"interrupted\"}\n", ""},
      {"the journal cannot be read", "POST", "r-done", [&] { journal_->fail_read(Error("disk gone")); }, 500,
       "internal_error", "读取运行状态失败"},
      {"the journal cannot finish", "POST", "r-orphan-2", [&] { journal_->fail_finish(Error("disk gone")); }, 500,
       "internal_error", "取消运行失败"},
      {"no journal", "POST", "r-done", [&] { server_->set([](Chat& c) { c.Journal = nullptr; }); }, 404,
       "not_found", "运行不存在或已结束"},
  };
  // Each case starts from no owner, no injected journal failures and the original handler, then
  // applies its own before hook.
  const Chat original = server_->chat();
  for (const Case& c : cases) {
    set_owner("");
    journal_->fail_read(std::nullopt);
    journal_->fail_finish(std::nullopt);
    server_->set([&](Chat& chat) { chat = original; });
    if (c.before) c.before();
    const auto r = Cancel(c.id, c.method);
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, c.code) << c.name;
    } else {
      ExpectErrorAnswer(r, c.status, c.code, c.message, c.name);
    }
    if (c.status == 405) {
      EXPECT_THAT(r.head, HasSubstr("\r\nAllow: POST\r\n")) << c.name;
    }
  }
  // The 403 left alice's run running.
  EXPECT_EQ(state("r-alice"), "running");
  EXPECT_EQ(state("r-orphan"), "interrupted");
  // The orphan was finished by its cancel, with error code "canceled".
  EXPECT_EQ(journal_->run("r-orphan")->meta.ErrorCode, "canceled");
  // The failed Finish left r-orphan-2 running.
  EXPECT_EQ(state("r-orphan-2"), "running");

  // Without a registry, a run of this process is cancelled in the journal
  // only: it reads as ended at once.
  server_->set([&](Chat& c) {
    c = original;
    c.Runs = nullptr;
  });
  // alice owns the run, so the ownership check passes and only the missing registry changes the
  // outcome.
  set_owner("alice");
  const auto r = Cancel("r-alice");
  EXPECT_EQ(r.body, "{\"ok\":true,\"status\":\"interrupted\"}\n");
  EXPECT_EQ(state("r-alice"), "interrupted");
  // The journal now reads the run as ended, so alice's stream closes.
  alices.read_all();
  EXPECT_TRUE(alices.closed_by_peer());
}

TEST_F(ChatTest, DirectModeEndsTheTurnWhenTheClientGoes) {
  start({.deltas = 3, .hold_after = 1});
  // No journal means direct mode: the turn runs tied to its one client.
  server_->set([](Chat& c) { c.Journal = nullptr; });
  {
    StreamClient client(server_->port(), server_->post(Body("hi")));
    client.read(Delta(2, 0));
    EXPECT_EQ(client.response().status, 202);
    EXPECT_EQ(client.frames(), Accepted("r1", "c1", 1) + Delta(2, 0));
  }
  // Dropping the client ended the turn's context within five seconds.
  EXPECT_TRUE(turn_->interrupted().Wait(5s));
  // Direct mode reports no subscribers to the observer.
  EXPECT_EQ(observer_->joined, 0);

  // A whole direct run has the journalled run's bytes.
  turn_->open();
  StreamClient whole(server_->port(), server_->post(Body("hi", "r2")));
  whole.read_all();
  EXPECT_EQ(whole.frames(), WholeRun("r2", "c1", 3));
  // Nothing reached the journal for a direct run.
  EXPECT_FALSE(journal_->run("r2"));
}

TEST_F(ChatTest, AJournalThatCannotBeginFallsBackToDirectMode) {
  start();
  auto sink = std::make_shared<log::MemorySink>();
  server_->set([&](Chat& c) { c.Logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{sink}); });
  // Begin fails for the next run, so the chat falls back to direct mode yet still answers 202 with
  // every frame.
  journal_->fail_begin(Error("disk full"));
  StreamClient client(server_->port(), server_->post(Body("hi")));
  client.read_all();
  EXPECT_EQ(client.response().status, 202);
  EXPECT_EQ(client.frames(), WholeRun("r1", "c1", 3));
  EXPECT_THAT(sink->text(), HasSubstr("level=ERROR msg=agent_journal_begin request_id=r1 error=\"disk full\""));
}

TEST_F(ChatTest, AJournalThatCannotBeReadEndsTheStreamWithoutAFrame) {
  start({.deltas = 1, .hold_after = 0});
  // Read failures only: Begin still succeeds, so the run is journalled but no client can read it.
  journal_->fail_read(Error("disk gone"));
  StreamClient client(server_->port(), server_->post(Body("hi")));
  client.read_all();
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(client.response().status, 202);
  // Neither frame nor heartbeat, only the status line and headers.
  EXPECT_EQ(client.body(), "");
  // The run goes on regardless.
  EXPECT_EQ(state("r1"), "running");
  turn_->open();
  EXPECT_TRUE(Eventually([&] { return state("r1") == "completed"; }));
}

TEST_F(ChatTest, ATurnThatThrowsFailsOnlyItsOwnRun) {
  start({.throw_after_accepted = true});
  StreamClient client(server_->port(), server_->post(Body("hi")));
  client.read_all();
  // The turn threw before any status or done frame, so the stream ends after accepted.
  EXPECT_EQ(client.frames(), Accepted("r1", "c1", 1));
  EXPECT_EQ(state("r1"), "failed");
  EXPECT_EQ(journal_->run("r1")->meta.ErrorCode, "internal_error");
  // The server still answers.
  EXPECT_EQ(RawRequest(server_->port(), server_->post("{}")).status, 422);
}

TEST_F(ChatTest, HeartbeatsArriveWhileARunIsQuiet) {
  start({.deltas = 1, .hold_after = 0});
  StreamClient journalled(server_->port(), server_->post(Body("hi", "r-j")));
  journalled.read("event: accepted");
  server_->set([](Chat& c) { c.Journal = nullptr; });
  StreamClient direct(server_->port(), server_->post(Body("hi", "r-d")));
  // Both runs wait on the same turn's gate before their first delta, so nothing but a heartbeat
  // can arrive within 8 seconds.
  for (StreamClient* c : {&journalled, &direct}) c->read(": ping\n\n", 8s);
  for (StreamClient* c : {&journalled, &direct})
    EXPECT_THAT(c->body(), HasSubstr("event: accepted\ndata: {\"request_id\":\"r-")) << c->body();
  // The heartbeat comes after a complete frame, never inside one.
  EXPECT_THAT(journalled.body(), HasSubstr("}\n\n: ping\n\n"));
  EXPECT_THAT(direct.body(), HasSubstr("}\n\n: ping\n\n"));
  // Releases both held runs before teardown.
  turn_->open();
}

TEST_F(ChatTest, StoppingTheGroupInterruptsAndJoinsDetachedRuns) {
  start({.deltas = 2, .hold_after = 1});
  StreamClient client(server_->port(), server_->post(Body("hi")));
  client.read(Delta(2, 0));
  // Stops the server, then the detached runs, and returns only once they have ended.
  server_->stop();
  // Stop returned: the run has ended and its last frames are journalled.
  EXPECT_EQ(state("r1"), "interrupted");
  // The interruption's status and done frames reached the journal before stop returned.
  EXPECT_EQ(journalled("r1"), Accepted("r1", "c1", 1) + Delta(2, 0) + Ending(3, "interrupted"));
}

}  // namespace
}  // namespace tarvo::agent
