/*
 * Turns a bridge call body into a BridgeCall: jsjson decodes it into the CallBody shape that the
 * Fields specialization describes, then each argument's raw JSON text is moved into the call's
 * list of strings.
 */
#include "desktop/bridge_call.h"

#include "jsjson/codec.h"

namespace tarvo::desktop {
namespace {

struct CallBody {
  std::string method;
  std::vector<jsjson::Raw> args;
};

}  // namespace
}  // namespace tarvo::desktop

template <>
struct tarvo::jsjson::Fields<tarvo::desktop::CallBody> {
  static constexpr auto list = std::make_tuple(field("method", &tarvo::desktop::CallBody::method),
                                               field("args", &tarvo::desktop::CallBody::args));
};

namespace tarvo::desktop {

Result<BridgeCall> DecodeBridgeCall(std::string_view body) {
  CallBody decoded = TARVO_TRY(jsjson::Decode<CallBody>(body));
  BridgeCall call{std::move(decoded.method), {}};
  call.args.reserve(decoded.args.size());
  // The arguments keep their order.
  for (auto& a : decoded.args) call.args.push_back(std::move(a.text));
  return call;
}

}  // namespace tarvo::desktop
