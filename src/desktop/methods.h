// The application's bound methods, by name. The page calls them over the
// shell's bridge with a list of JSON arguments and gets one JSON result.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jsjson/codec.h"

namespace tarvo::desktop {

// The JSON texts of a call's arguments, compacted, in order.
using Args = std::vector<std::string>;

// A bound method: arguments in, the JSON text of its result out.
using Method = std::function<Result<std::string>(const Args&)>;

// Wrapped by every error about the arguments themselves (their number or
// JSON shape), as opposed to a method that ran and failed.
extern const Error ErrBadArguments;

// The prefix under which the page names every method of App.
inline constexpr std::string_view kMethodPrefix = "main.App.";

class Methods {
 public:
  // Adds or replaces the method called kMethodPrefix + name.
  void add(std::string_view name, Method method);
  // The method with this full name ("main.App.List"), or null.
  const Method* find(std::string_view full_name) const;
  // The names as add was given them, in byte order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

namespace internal {

Error WrongArgCount(size_t want, size_t got);
Error BadArg(size_t index, const Error& cause);

template <class T>
struct Returned;
template <class T>
struct Returned<Result<T>> {
  static Result<std::string> json(Result<T>&& r) {
    const T value = TARVO_TRY(std::move(r));
    return jsjson::Marshal(value);
  }
};
template <>
struct Returned<Status> {
  static Result<std::string> json(Status&& r) {
    TARVO_TRY(std::move(r));
    return std::string("null");
  }
};

template <class R, class... A>
Method Bind(std::function<R(A...)> fn) {
  return [fn = std::move(fn)](const Args& args) -> Result<std::string> {
    if (args.size() != sizeof...(A)) return Fail(WrongArgCount(sizeof...(A), args.size()));
    std::tuple<std::remove_cvref_t<A>...> values;
    std::optional<Error> bad;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((bad ? void() : [&] {
         if (Status st = jsjson::Unmarshal(args[I], std::get<I>(values)); !st) bad = BadArg(I, st.error());
       }()),
       ...);
    }(std::index_sequence_for<A...>{});
    if (bad) return Fail(*bad);
    return Returned<R>::json(std::apply(fn, std::move(values)));
  };
}

}  // namespace internal

// A method from a plain function: each argument is decoded from JSON into the
// parameter's type and the Result<T> (or Status, giving null) is encoded back.
template <class F>
Method Bind(F fn) {
  return internal::Bind(std::function(std::move(fn)));
}

}  // namespace tarvo::desktop
