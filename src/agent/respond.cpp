/*
 * Builds the JSON error answers the agent sends back. errorAnswer wraps a code, a diagnostic id
 * and a message under an "error" key and hands them to jsonAnswer with the given status, and
 * respondError sends that answer on an exchange. The two Fields specialisations give the JSON key
 * of each member.
 */
#include "agent/chat.h"

namespace tarvo::agent {
namespace {

struct errorBody {
  std::string code;
  std::string diagnostic_id;
  std::string message;
};
struct errorAnswerBody {
  errorBody error;
};

}  // namespace
}  // namespace tarvo::agent

template <>
struct tarvo::jsjson::Fields<tarvo::agent::errorBody> {
  static constexpr auto list = std::make_tuple(field("code", &agent::errorBody::code),
                                               field("diagnostic_id", &agent::errorBody::diagnostic_id),
                                               field("message", &agent::errorBody::message));
};
template <>
struct tarvo::jsjson::Fields<tarvo::agent::errorAnswerBody> {
  static constexpr auto list = std::make_tuple(field("error", &agent::errorAnswerBody::error));
};

namespace tarvo::agent {

net::Answer errorAnswer(int status, std::string_view code, std::string_view message) {
  // diagnostic_id is filled by newID() on every call, so it is never taken from the caller.
  return jsonAnswer(status, errorAnswerBody{{std::string(code), newID(), std::string(message)}});
}

void respondError(net::Exchange& x, int status, std::string_view code, std::string_view message) {
  x.respond(errorAnswer(status, code, message));
}

}  // namespace tarvo::agent
