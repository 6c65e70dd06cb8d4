// Errors as values: every fallible operation returns Result<T>.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tarvo {

// An immutable error with a text and the errors it wraps. Copies share the
// same node, so a sentinel keeps its identity however often it is passed on.
class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string text);

  // An error carrying a typed detail that callers can get back with As<T>.
  template <class T>
  static Error WithDetail(std::string text, T detail, std::vector<Error> causes = {}) {
    return Error(std::move(text), std::move(causes), std::any(std::move(detail)));
  }

  // An error whose full text is `text` and which wraps `causes`.
  static Error Wrapping(std::string text, std::vector<Error> causes);

  const std::string& text() const { return node_->text; }
  const std::vector<Error>& causes() const { return node_->causes; }

  // Identity, not text: two errors are the same when they share a node.
  bool same(const Error& other) const { return node_ == other.node_; }

  const std::any& detail() const { return node_->detail; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::any detail;
  };
  Error(std::string text, std::vector<Error> causes, std::any detail);
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// Evaluates expr, a Result<T> or a Status: on failure returns its error from
// the enclosing function (which may return any Result or Status); otherwise
// the whole expression is the value (void for a Status).
//
//   Block b = TARVO_TRY(ReadBlock(json));
//   TARVO_TRY(store.Write(ctx, mutations));
//
// A GNU statement expression, which g++ and clang both accept. Use it as a
// statement or an initializer: a return from inside a larger expression may
// skip destroying that expression's temporaries.
#define TARVO_TRY(expr)                                                             \
  ({                                                                                \
    auto&& tarvo_try_result_ = (expr);                                              \
    using TarvoTryResult_ = decltype(tarvo_try_result_);                            \
    if (!tarvo_try_result_) {                                                       \
      return ::tarvo::Fail(std::forward<TarvoTryResult_>(tarvo_try_result_).error()); \
    }                                                                               \
    *std::forward<TarvoTryResult_>(tarvo_try_result_);                              \
  })

// "prefix: cause", still matching the cause with Is.
Error Wrap(const Error& cause, std::string_view prefix);

// Several failures as one: texts separated by a line feed.
Error Join(std::vector<Error> errs);
Error Join(const Error& a, const Error& b);

// True when err is target or wraps it, at any depth.
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's tree, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (const T* d = std::any_cast<T>(&err.detail())) return d;
  for (const auto& c : err.causes())
    if (const T* d = As<T>(c)) return d;
  return nullptr;
}

}  // namespace tarvo
