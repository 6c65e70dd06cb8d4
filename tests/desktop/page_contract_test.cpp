// The page's TypeScript declares the bound methods and the records it sends
// and receives; the C++ tables are where they are defined. These tests read
// the TypeScript and hold it to the tables.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/app.h"
#include "engine/rules.h"
#include "local/store.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace tarvo::desktop {
namespace {

std::string ReadPageFile(const std::string& relative) {
  std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/frontend/src/" + relative);
  EXPECT_TRUE(in) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The body of `export interface <name> {` … `}` (the closing brace at the
// start of a line), or nothing.
std::string InterfaceBody(const std::string& ts, const std::string& name) {
  const std::string head = "export interface " + name + " {\n";
  const size_t at = ts.find(head);
  if (at == std::string::npos) return "";
  const size_t start = at + head.size();
  return ts.substr(start, ts.find("\n}", start) - start);
}

// The leading identifier of every member line: "  name?: T;" or "  Name(…)".
// A key maps to true when the member is optional.
std::map<std::string, bool> Members(const std::string& body) {
  std::map<std::string, bool> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + pos, end - pos);
    pos = end + 1;
    const size_t first = line.find_first_not_of(' ');
    if (first != 2) continue;  // comments and wrapped lines are deeper or empty
    line.remove_prefix(first);
    size_t n = 0;
    while (n < line.size() && (std::isalnum(static_cast<unsigned char>(line[n])) || line[n] == '_')) ++n;
    if (n == 0) continue;
    out[std::string(line.substr(0, n))] = n < line.size() && line[n] == '?';
  }
  return out;
}

// Every exported interface name in the file.
std::set<std::string> Interfaces(const std::string& ts) {
  std::set<std::string> out;
  const std::string head = "export interface ";
  for (size_t at = ts.find(head); at != std::string::npos; at = ts.find(head, at + 1)) {
    const size_t start = at + head.size();
    out.insert(ts.substr(start, ts.find(' ', start) - start));
  }
  return out;
}

// A record's JSON keys from its field table; true where an empty value is
// left out.
template <class T>
std::map<std::string, bool> Keys() {
  std::map<std::string, bool> out;
  std::apply([&](const auto&... f) { ((out[std::string(f.key)] = f.presence == jsjson::OmitEmpty), ...); },
             jsjson::Fields<T>::list);
  return out;
}

TEST(PageContract, TheBoundMethodsAreThePagesMethods) {
  tarvo::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto db, local::Database::Open(dir.file("tarvo.db")));
  ASSERT_OK_AND_ASSIGN(auto store, local::Store::New(db));
  App app(*store, Context::Background(), std::make_shared<Signal>());
  Methods methods;
  app.bind(methods);
  std::vector<std::string> page;
  for (const auto& [name, optional] : Members(InterfaceBody(ReadPageFile("runtime/app.ts"), "AppMethods")))
    page.push_back(name);
  EXPECT_EQ(page, methods.names());
  store->Close();
}

TEST(PageContract, ThePagesRecordsHaveTheTablesKeys) {
  const std::string ts = ReadPageFile("runtime/types.ts");
  struct Record {
    std::string name;  // in the TypeScript
    std::map<std::string, bool> keys;
  };
  const Record records[] = {
      {"Entry", Keys<local::Entry>()},
      {"Mutation", Keys<local::Mutation>()},
      {"Snapshot", Keys<local::Snapshot>()},
      {"Plan", Keys<engine::Plan>()},
      {"Frequency", Keys<engine::Frequency>()},
      {"TaskDef", Keys<engine::TaskDef>()},
      {"MutexSubjects", Keys<engine::MutexSubjects>()},
      {"Constraint", Keys<engine::Constraint>()},
      {"Block", Keys<engine::Block>()},
      {"PlanState", Keys<engine::PlanState>()},
      {"SolveInput", Keys<engine::SolveInput>()},
      {"Violation", Keys<engine::Violation>()},
      {"Compromise", Keys<engine::Compromise>()},
      {"UnplacedWork", Keys<engine::UnplacedWork>()},
      {"SolveStats", Keys<engine::SolveStats>()},
      {"SolveOutput", Keys<engine::SolveOutput>()},
      {"ApplyPatchRequest", Keys<engine::ApplyPatchRequest>()},
      {"ApplyPatchResult", Keys<engine::PatchResult>()},
      {"RescheduleRequest", Keys<engine::RescheduleRequest>()},
      {"RescheduleResult", Keys<engine::RescheduleResult>()},
      {"BusyCutsRequest", Keys<engine::BusyCutsRequest>()},
      {"NowPastCutRequest", Keys<engine::NowPastCutRequest>()},
      {"ScheduleConflictsRequest", Keys<engine::ScheduleConflictsRequest>()},
      {"ScheduleConflict", Keys<engine::ScheduleConflict>()},
      {"AgentEndpoint", Keys<AgentEndpoint>()},
      {"ConflictPlan", Keys<engine::ConflictPlan>()},
      {"FindConflictsRequest", Keys<engine::FindConflictsRequest>()},
      {"ConflictSide", Keys<engine::ConflictSide>()},
      {"PlanConflict", Keys<engine::PlanConflict>()},
      {"UpdateInfo", Keys<UpdateInfo>()},
      {"UpdateProgress", Keys<UpdateProgress>()},
      {"SyncStatus", Keys<local::SyncStatus>()},
      {"Pairing", Keys<syncproto::Pairing>()},
      {"Device", Keys<syncproto::Device>()},
      {"DeviceList", Keys<syncproto::DeviceList>()},
  };
  // Written by hand on both sides (their codecs are not field tables), or
  // not sent to the application at all.
  std::set<std::string> unchecked = {"ConstraintPayload", "ApplyOp", "AppEvents"};
  for (const Record& r : records) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Members(InterfaceBody(ts, r.name)), r.keys);
    unchecked.insert(r.name);
  }
  // A new interface is either held to a table here or named as unchecked.
  EXPECT_EQ(Interfaces(ts), unchecked);
}

}  // namespace
}  // namespace tarvo::desktop
