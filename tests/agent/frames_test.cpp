// The frames a turn sends, as the page reads them: exact bytes.
#include <gtest/gtest.h>

#include "agent/chat.h"
#include "net/event_stream.h"
#include "testing/result.h"

namespace tarvo::agent {
namespace {

// Encodes one server-sent event frame. A failed encoding is reported by EXPECT_OK and yields "",
// so the comparison fails as well.
template <class T>
std::string FrameOf(int64_t seq, std::string_view event, const T& payload) {
  auto f = net::Frame(seq, event, payload);
  EXPECT_OK(f);
  return f.value_or("");
}

// Each frame is an "id:" line, an "event:" line and a "data:" line of compact JSON, followed by a
// blank line. Members follow declaration order, and the id and the payload's seq are independent
// (7 and 5 in the delta). U+2028 and </script> pass through as written, an empty preview is
// omitted, and an empty conversation_id is kept.
TEST(Frames, MembersComeInTheirOrder) {
  const struct {
    std::string got, want;
  } cases[] = {
      {FrameOf(5, "progress", progress{5, "WebSearch"}),
       "id: 5\nevent: progress\ndata: {\"seq\":5,\"tool\":\"WebSearch\"}\n\n"},
      {FrameOf(6, "notes", notesFrame{6, convNotes{{"每天两小时"}, {}, {"周末？"}, {}}}),
       "id: 6\nevent: notes\ndata: {\"seq\":6,\"notes\":{\"confirmed\":[\"每天两小时\"],\"rejected\":[],"
       "\"open\":[\"周末？\"],\"prefs\":[]}}\n\n"},
      {FrameOf(7, "delta", delta{5, "a\u2028b</script>", 2}),
       "id: 7\nevent: delta\ndata: {\"seq\":5,\"text\":\"a\u2028b</script>\",\"attempt\":2}\n\n"},
      {FrameOf(8, "artifact", artifactFrame{8, "patch", jsjson::Raw{"{\"ops\":[]}"}, {}}),
       "id: 8\nevent: artifact\ndata: {\"seq\":8,\"kind\":\"patch\",\"payload\":{\"ops\":[]}}\n\n"},
      {FrameOf(8, "artifact",
               artifactFrame{8, "constraint_set", jsjson::Raw{"{\"a\":1}"}, jsjson::Raw{"{\"blocks\":[]}"}}),
       "id: 8\nevent: artifact\ndata: {\"seq\":8,\"kind\":\"constraint_set\",\"payload\":{\"a\":1},"
       "\"preview\":{\"blocks\":[]}}\n\n"},
      {FrameOf(9, "error", errorFrame{9, "llm_timeout", "模型响应超时", "d-1"}),
       "id: 9\nevent: error\ndata: {\"seq\":9,\"code\":\"llm_timeout\",\"message\":\"模型响应超时\","
       "\"diagnostic_id\":\"d-1\"}\n\n"},
      {FrameOf(1, "accepted", accepted{"r", "", 1}),
       "id: 1\nevent: accepted\ndata: {\"request_id\":\"r\",\"conversation_id\":\"\",\"seq\":1}\n\n"},
  };
  // The frames are compared byte for byte.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tarvo::agent
