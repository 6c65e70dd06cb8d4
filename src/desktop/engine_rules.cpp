// The engine's rules bound for the page. Each takes one request object, the
// same JSON the engine tool's command of that name reads.
#include "desktop/app.h"
#include "engine/calendar.h"

namespace tarvo::desktop {
namespace {

struct BusyCutsRequest {
  std::vector<engine::Block> blocks;
  std::string timezone;
};

struct NowPastCutRequest {
  std::string timezone;
  std::string horizon_start;
  int64_t horizon_days = 0;
  int64_t now_ms = 0;
};

}  // namespace
}  // namespace tarvo::desktop

namespace tarvo::jsjson {
template <>
struct Fields<desktop::BusyCutsRequest> {
  static constexpr auto list = std::make_tuple(field("blocks", &desktop::BusyCutsRequest::blocks),
                                               field("timezone", &desktop::BusyCutsRequest::timezone));
};
template <>
struct Fields<desktop::NowPastCutRequest> {
  static constexpr auto list = std::make_tuple(field("timezone", &desktop::NowPastCutRequest::timezone),
                                               field("horizon_start", &desktop::NowPastCutRequest::horizon_start),
                                               field("horizon_days", &desktop::NowPastCutRequest::horizon_days),
                                               field("now_ms", &desktop::NowPastCutRequest::now_ms));
};
}  // namespace tarvo::jsjson

namespace tarvo::desktop {

void BindEngineRules(Methods& m) {
  m.add("BlockBusyCuts",
        Bind([](BusyCutsRequest r) { return engine::BlockBusyCuts(r.blocks, r.timezone); }));
  m.add("NowPastCut", Bind([](NowPastCutRequest r) {
          return engine::NowPastCut(r.timezone, r.horizon_start, r.horizon_days, r.now_ms);
        }));
}

}  // namespace tarvo::desktop
