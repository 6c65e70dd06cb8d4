// The desktop's chat as the page reaches it, for whole conversations: the
// real agent server and model service, the run journal in a SQLite file, and
// the model service played from a JSON script by the fake chat-completion
// server. Frames are read as the page reads them and rendered one line each.
// A fixture is used from the test's thread only.
#pragma once

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chat.h"
#include "agent/chat_harness.h"
#include "desktop/agent_server.h"
#include "desktop/model_service.h"
#include "fakes/model_script.h"
#include "fakes/openai_server.h"
#include "local/journal.h"
#include "local/store.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace tarvo::desktop::testing {

// The client's date and zone. The turn's clock is the real one, so the
// date lies ahead of it and no "already past" cut touches the horizon.
inline constexpr std::string_view kToday = "2027-03-10";
inline constexpr std::string_view kZone = "Asia/Shanghai";
inline constexpr int kSeqBase = 41;

// The parts of an artifact's payload and preview that the tests look at.
struct TaskHead {
  std::string key;
  std::string title;
  int64_t duration_min = 0;
};
struct PayloadHead {
  std::string type;
  std::string plan_title;
  int64_t horizon_days = 0;
  std::vector<TaskHead> task_defs;
};
struct PreviewHead {
  std::string feasibility;
};

}  // namespace tarvo::desktop::testing

template <>
struct tarvo::jsjson::Fields<tarvo::desktop::testing::TaskHead> {
  using T = tarvo::desktop::testing::TaskHead;
  static constexpr auto list = std::make_tuple(field("key", &T::key), field("title", &T::title),
                                               field("duration_min", &T::duration_min));
};
template <>
struct tarvo::jsjson::Fields<tarvo::desktop::testing::PayloadHead> {
  using T = tarvo::desktop::testing::PayloadHead;
  static constexpr auto list =
      std::make_tuple(field("type", &T::type), field("plan_title", &T::plan_title),
                      field("horizon_days", &T::horizon_days), field("task_defs", &T::task_defs));
};
template <>
struct tarvo::jsjson::Fields<tarvo::desktop::testing::PreviewHead> {
  static constexpr auto list = std::make_tuple(field("feasibility", &tarvo::desktop::testing::PreviewHead::feasibility));
};

namespace tarvo::desktop::testing {

// The frames of an event stream body, pings already removed.
inline std::vector<std::string> SplitFrames(std::string_view body) {
  std::vector<std::string> out;
  for (size_t at = 0; at < body.size();) {
    const size_t end = body.find("\n\n", at);
    if (end == std::string_view::npos) {
      out.emplace_back(body.substr(at));  // an unfinished frame shows up as malformed
      break;
    }
    out.emplace_back(body.substr(at, end + 2 - at));
    at = end + 2;
  }
  return out;
}

// A frame as one line: event, sequence number, then what matters in it.
// The id line and the "seq" member must agree, and an error frame's
// diagnostic id must be a fresh UUID.
inline std::string Render(const std::string& frame) {
  static const RE2& shape = *new RE2(R"(id: (\d+)\nevent: (\w+)\ndata: ([^\n]*)\n\n)");
  int64_t id = 0;
  std::string event, data;
  if (!RE2::FullMatch(frame, shape, &id, &event, &data)) return "malformed: " + frame;
  auto line = [&](int64_t seq, const std::string& rest) {
    EXPECT_EQ(seq, id) << frame;
    return event + " " + std::to_string(id) + (rest.empty() ? "" : " " + rest);
  };
  auto decoded = [&]<class T>(T*) {
    auto f = jsjson::Decode<T>(data);
    EXPECT_TRUE(f.has_value()) << frame;
    return f.value_or(T{});
  };
  if (event == "accepted") {
    auto f = decoded((agent::accepted*)nullptr);
    return line(f.seq, f.request_id + " " + f.conversation_id);
  }
  if (event == "progress") {
    auto f = decoded((agent::progress*)nullptr);
    return line(f.seq, f.tool);
  }
  if (event == "notes") return line(decoded((agent::notesFrame*)nullptr).seq, "");
  if (event == "delta") {
    auto f = decoded((agent::delta*)nullptr);
    return line(f.seq, "attempt=" + std::to_string(f.attempt) + (f.text.empty() ? "" : " " + f.text));
  }
  if (event == "artifact") {
    auto f = decoded((agent::artifactFrame*)nullptr);
    std::string rest = f.kind;
    if (!f.preview.text.empty())
      rest += " feasibility=" + jsjson::Decode<PreviewHead>(f.preview.text).value_or(PreviewHead{}).feasibility;
    return line(f.seq, rest);
  }
  if (event == "error") {
    auto f = decoded((agent::errorFrame*)nullptr);
    EXPECT_TRUE(RE2::FullMatch(f.diagnostic_id, agent::testing::kUUIDPattern)) << frame;
    return line(f.seq, f.code + " " + f.message);
  }
  if (event == "status") {
    auto f = decoded((agent::statusFrame*)nullptr);
    return line(f.seq, f.state);
  }
  if (event == "done") return line(decoded((agent::doneFrame*)nullptr).seq, "");
  return "unknown: " + frame;
}

inline std::vector<std::string> RenderAll(std::string_view body) {
  std::vector<std::string> out;
  for (const std::string& f : SplitFrames(body)) out.push_back(Render(f));
  return out;
}

// The payload of the first artifact frame.
inline agent::artifactFrame FirstArtifact(std::string_view body) {
  for (const std::string& f : SplitFrames(body)) {
    if (f.find("\nevent: artifact\n") == std::string::npos) continue;
    auto a = jsjson::Decode<agent::artifactFrame>(f.substr(f.find("data: ") + 6));
    EXPECT_TRUE(a.has_value()) << f;
    return a.value_or(agent::artifactFrame{});
  }
  ADD_FAILURE() << "no artifact frame in\n" << body;
  return {};
}

// The contents of the request's messages, in order, as the fake received them.
struct SentMessage {
  std::string role;
  jsjson::Raw content;  // null on an assistant message that only calls tools
  std::string tool_call_id;
  std::string text() const { return jsjson::Decode<std::string>(content.text).value_or(""); }
};
struct SentBody {
  std::vector<SentMessage> messages;
};

}  // namespace tarvo::desktop::testing

template <>
struct tarvo::jsjson::Fields<tarvo::desktop::testing::SentMessage> {
  using T = tarvo::desktop::testing::SentMessage;
  static constexpr auto list = std::make_tuple(field("role", &T::role), field("content", &T::content),
                                               field("tool_call_id", &T::tool_call_id));
};
template <>
struct tarvo::jsjson::Fields<tarvo::desktop::testing::SentBody> {
  static constexpr auto list = std::make_tuple(field("messages", &tarvo::desktop::testing::SentBody::messages));
};

namespace tarvo::desktop::testing {

// The desktop's chat on a scripted model service.
class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = local::Database::Open(dir_.str() + "/tarvo.db");
    ASSERT_OK(db);
    db_ = *db;
    auto store = local::Store::New(db_);
    ASSERT_OK(store);
    store_ = std::move(*store);
    journal_ = std::make_shared<local::Journal>(db_);
    // The turn the application mounts.
    model_ = std::make_unique<ModelService>(
        journal_, [](const Context& c, const agent::Emit& emit, const agent::Chat& chat, agent::ChatInput& in) {
          return chat.run(c, emit, in);
        });
    ASSERT_OK(model_->configure(env()));
    ASSERT_TRUE(model_->local());
    auto s = AgentServer::Start(Context::Background(), ChatRouter{.local_ready = [this] { return model_->local(); },
                                                                   .local = model_.get(),
                                                                   .remote = nullptr});
    ASSERT_OK(s);
    server_ = std::move(*s);
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (model_) model_->stop();
    if (store_) store_->Close();
  }

  // The environment the model service is configured from.
  agent::Getenv env() const {
    std::map<std::string, std::string> vars = {{"DEEPSEEK_API_KEY", "sk-test"},
                                               {"DEEPSEEK_BASE_URL", fake_.base_url()},
                                               {"DEEPSEEK_MODEL", "deepseek-test"},
                                               {"AGENT_ROUTER", "1"}};
    return [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  }

  // Plays this script from now on.
  void Script(std::string_view script) {
    auto m = fakes::ScriptedModel::Parse(script);
    ASSERT_OK(m);
    auto model = std::make_shared<fakes::ScriptedModel>(std::move(*m));
    fake_.set_responder([model](const fakes::ReceivedRequest& r) { return model->next(r); });
  }

  // The request body the page sends; extra holds further members, each
  // starting with a comma.
  static std::string Body(std::string_view request_id, std::string_view text, std::string_view extra = "") {
    return "{\"text\":\"" + std::string(text) + "\",\"request_id\":\"" + std::string(request_id) +
           "\",\"conversation_id\":\"conv-1\",\"seq_base\":" + std::to_string(kSeqBase) + ",\"today\":\"" +
           std::string(kToday) + "\",\"timezone\":\"" + std::string(kZone) + "\"" + std::string(extra) + "}";
  }

  // The whole HTTP request to the chat route, with the bearer token.
  std::string Post(std::string_view body) const {
    return "POST " + std::string(kChatPath) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nAuthorization: Bearer " + server_->endpoint().token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  }

  struct Turn {
    int status = 0;
    std::string frames;              // the body, pings removed
    std::vector<std::string> lines;  // one rendered line per frame
  };

  // Sends the message and reads the whole answer.
  Turn Say(std::string_view request_id, std::string_view text, std::string_view extra = "",
           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    agent::testing::StreamClient c(server_->port(), Post(Body(request_id, text, extra)));
    EXPECT_TRUE(c.sent());
    c.read_all(timeout);
    EXPECT_TRUE(c.closed_by_peer()) << "the stream did not end within the time";
    return Finish(c, request_id);
  }

  // The answer the client holds, checked against the journal: the run is
  // finished there and its frames are the ones the client got, byte for byte.
  Turn Finish(const agent::testing::StreamClient& c, std::string_view request_id) {
    Turn t{c.response().status, c.frames(), RenderAll(c.frames())};
    auto read = journal_->Read(Context::Background(), request_id, "", 0);
    EXPECT_OK(read);
    if (read) {
      EXPECT_TRUE(read->finished) << request_id;
      std::string journalled;
      for (const std::string& f : read->frames) journalled += f;
      EXPECT_EQ(journalled, t.frames) << request_id;
    }
    return t;
  }

  // The bodies the fake received for main calls (not router or research).
  std::vector<SentBody> MainCalls() const {
    std::vector<SentBody> out;
    for (const fakes::ReceivedRequest& r : fake_.requests()) {
      if (fakes::KindOfCall(r.body) != fakes::CallKind::Main) continue;
      auto b = jsjson::Decode<SentBody>(r.body);
      EXPECT_TRUE(b.has_value()) << r.body;
      out.push_back(b.value_or(SentBody{}));
    }
    return out;
  }
  size_t RouterCalls() const {
    size_t n = 0;
    for (const fakes::ReceivedRequest& r : fake_.requests()) n += fakes::KindOfCall(r.body) == fakes::CallKind::Router;
    return n;
  }

  fakes::OpenAIServer fake_;
  tarvo::testing::TempDir dir_;
  std::shared_ptr<local::Database> db_;
  std::unique_ptr<local::Store> store_;
  std::shared_ptr<local::Journal> journal_;
  std::unique_ptr<ModelService> model_;
  std::unique_ptr<AgentServer> server_;
};

}  // namespace tarvo::desktop::testing
