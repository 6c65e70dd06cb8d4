/*
 * Tests the model service on a real database and journal in a temporary directory, with a scripted
 * turn in place of a model. SetUp opens the database, builds the store and journal, and hands the
 * service the journal and the turn's function. StartServer then puts the agent server in front, so
 * chat requests written as raw HTTP reach the service. Configuration is read from a fixed map,
 * never from the process environment.
 */
#include "desktop/model_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "agent/chat_harness.h"
#include "desktop/agent_server.h"
#include "local/journal.h"
#include "local/store.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace tarvo::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using agent::testing::Script;
using agent::testing::ScriptedTurn;
using tarvo::testing::RawConnection;

// Names missing from the map read as the empty string, so to the service an unset variable and an
// empty one look the same.
agent::Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// The model service on the real journal, behind the real agent server; the
// remote side is never asked in these tests.
class ModelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = local::Database::Open(dir_.str() + "/tarvo.db");
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    auto store = local::Store::New(db_);
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    journal_ = std::make_shared<local::Journal>(db_);
    // turn_ is declared before model_, so it is built first and destroyed after the service that
    // holds its function.
    model_ = std::make_unique<ModelService>(journal_, turn_.fn());
  }

  void StartServer() {
    // local_ready asks the service on every request rather than once at start; remote is null, so
    // only the local service can answer.
    auto s = AgentServer::Start(Context::Background(), ChatRouter{.local_ready = [this] { return model_->local(); },
                                                                   .local = model_.get(),
                                                                   .remote = nullptr});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }

  std::string ChatRequest(std::string_view id) const {
    const std::string body = "{\"text\":\"安排下周\",\"request_id\":\"" + std::string(id) +
                             "\",\"conversation_id\":\"c1\",\"seq_base\":0}";
    // Content-Length counts the UTF-8 bytes of the body, not its characters. The Host carries the
    // server's own port, and the token comes from the server's endpoint.
    return "POST " + std::string(kChatPath) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nAuthorization: Bearer " + server_->endpoint().token + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  tarvo::testing::TempDir dir_;
  std::shared_ptr<local::Database> db_;
  std::unique_ptr<local::Store> store_;
  std::shared_ptr<local::Journal> journal_;
  ScriptedTurn turn_{Script{.deltas = 2, .hold_after = 1}};
  std::unique_ptr<ModelService> model_;
  std::unique_ptr<AgentServer> server_;
};

TEST_F(ModelServiceTest, ConfigurationComesFromTheEnvironmentAndAFailureChangesNothing) {
  // An empty environment is a valid configuration, but it has no local model.
  ASSERT_TRUE(model_->configure(Env({})));
  EXPECT_FALSE(model_->local());
  // Bailian needs its address and model once its key is set.
  auto bad = model_->configure(Env({{"BAILIAN_API_KEY", "k"}}));
  EXPECT_FALSE(bad);
  // The failed call left the earlier empty configuration in place.
  EXPECT_FALSE(model_->local());
  // A key with its base URL is enough for the service to report a local model.
  ASSERT_TRUE(model_->configure(Env({{"DEEPSEEK_API_KEY", "k"}, {"DEEPSEEK_BASE_URL", "http://127.0.0.1:9/v1"}})));
  EXPECT_TRUE(model_->local());
  // A failing configuration after a working one leaves the working one in force, so local stays
  // true.
  EXPECT_FALSE(model_->configure(Env({{"BAILIAN_API_KEY", "k"}})));
  EXPECT_TRUE(model_->local());
}

// A run outlives its client; stopping the service ends it as interrupted,
// and the journal has it finished.
TEST_F(ModelServiceTest, StopEndsRunsThatGoOnWithoutAClient) {
  ASSERT_TRUE(model_->configure(Env({{"DEEPSEEK_API_KEY", "k"}, {"DEEPSEEK_BASE_URL", "http://127.0.0.1:9/v1"}})));
  StartServer();
  {
    // The connection closes at the end of this block, after the first delta, so the run goes on
    // with no client.
    RawConnection c(server_->port());
    ASSERT_TRUE(c.send(ChatRequest("run-1")));
    EXPECT_THAT(c.read(5s, "第0段"), HasSubstr("event: delta"));
  }
  // The server stops first, so no new run can start; the service's stop must then end the held run
  // within two seconds.
  server_->stop();
  const auto started = std::chrono::steady_clock::now();
  model_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The scripted turn saw its interruption, so the run was ended rather than left to finish its
  // script.
  EXPECT_TRUE(turn_.interrupted().Done());
  auto read = journal_->Read(Context::Background(), "run-1", "", 0);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->finished);
  ASSERT_FALSE(read->frames.empty());
  EXPECT_THAT(read->frames.back(), HasSubstr("event: done"));
}

}  // namespace
}  // namespace tarvo::desktop
