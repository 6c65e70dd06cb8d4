// Records to JSON and back, driven by one field table per record.
//
// A record type declares its fields once:
//
//   template <> struct jsjson::Fields<Plan> {
//     static constexpr auto list = std::make_tuple(
//         jsjson::field("id", &Plan::id, jsjson::OmitEmpty),
//         jsjson::field("title", &Plan::title));
//   };
//
// and Marshal / Unmarshal handle it. A type that needs its own encoding
// specialises Codec<T> with `static void write(Writer&, const T&)`,
// `static Status read(Value&, T&)` and `static bool empty(const T&)`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "jsjson/reader.h"
#include "jsjson/writer.h"

namespace tarvo::jsjson {

// How a field is written when its value is empty (empty string, zero,
// false, empty list or map, absent optional).
enum Presence : uint8_t {
  Always,     // written as it is: an empty list is []
  OmitEmpty,  // left out
  NullEmpty,  // written as null
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Presence presence;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Presence p = Always) {
  return {key, member, p};
}

// A member that record R inherits from its base C: field<R>("title", &R::title).
template <class R, class C, class M>
  requires(std::is_base_of_v<C, R> && !std::is_same_v<C, R>)
constexpr Field<R, M> field(std::string_view key, M C::*member, Presence p = Always) {
  return {key, static_cast<M R::*>(member), p};
}

template <class T>
struct Fields;  // specialised by every record type

// A JSON text kept exactly as it came, compacted. Empty means absent and is
// written as null.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

template <class T, class = void>
struct Codec;

namespace internal {
template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Fields<T>::list)>> : std::true_type {};
}  // namespace internal

template <class T>
void Write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
Status Read(Value& v, T& out) {
  return Codec<T>::read(v, out);
}
template <class T>
bool IsEmpty(const T& v) {
  return Codec<T>::empty(v);
}

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Status read(Value& v, std::string& out) {
    if (v.is_null()) return {};
    return v.read(out);
  }
  static bool empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Status read(Value& v, bool& out) {
    if (v.is_null()) return {};
    return v.read(out);
  }
  static bool empty(bool b) { return !b; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void write(Writer& w, T n) { w.integer(static_cast<int64_t>(n)); }
  static Status read(Value& v, T& out) {
    if (v.is_null()) return {};
    int64_t n = 0;
    TARVO_TRY(v.read(n));
    if (!std::in_range<T>(n))
      return Fail(v.error("number " + std::to_string(n) + " is out of range"));
    out = static_cast<T>(n);
    return {};
  }
  static bool empty(T n) { return n == 0; }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double d) { w.number(d); }
  static Status read(Value& v, double& out) {
    if (v.is_null()) return {};
    return v.read(out);
  }
  static bool empty(double d) { return d == 0; }
};

template <>
struct Codec<Raw> {
  static void write(Writer& w, const Raw& r) {
    if (r.text.empty())
      w.null();
    else
      w.raw(r.text);
  }
  static Status read(Value& v, Raw& out) {
    out.text = TARVO_TRY(v.raw());
    return {};
  }
  static bool empty(const Raw& r) { return r.text.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& o) {
    if (o)
      Codec<T>::write(w, *o);
    else
      w.null();
  }
  static Status read(Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T t{};
    TARVO_TRY(Codec<T>::read(v, t));
    out = std::move(t);
    return {};
  }
  static bool empty(const std::optional<T>& o) { return !o.has_value(); }
};

// A value shared between records (many results may show the same block):
// written as the value itself, a missing one as the type's zero value, so
// the JSON form is that of a plain member.
template <class T>
struct Codec<std::shared_ptr<const T>> {
  static void write(Writer& w, const std::shared_ptr<const T>& p) { Codec<T>::write(w, p ? *p : T{}); }
  static Status read(Value& v, std::shared_ptr<const T>& out) {
    T t{};
    TARVO_TRY(Codec<T>::read(v, t));
    out = std::make_shared<const T>(std::move(t));
    return {};
  }
  static bool empty(const std::shared_ptr<const T>& p) { return p ? Codec<T>::empty(*p) : Codec<T>::empty(T{}); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& e : list) Codec<T>::write(w, e);
    w.end_array();
  }
  static Status read(Value& v, std::vector<T>& out) {
    out.clear();
    if (v.is_null()) return {};
    return v.elements([&](Value& e) -> Status {
      out.emplace_back();
      return Codec<T>::read(e, out.back());
    });
  }
  static bool empty(const std::vector<T>& list) { return list.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, e] : m) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static Status read(Value& v, std::map<std::string, T>& out) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    return v.fields([&](std::string_view key, Value& e) -> Status {
      T t{};
      TARVO_TRY(Codec<T>::read(e, t));
      out.insert_or_assign(std::string(key), std::move(t));
      return {};
    });
  }
  static bool empty(const std::map<std::string, T>& m) { return m.empty(); }
};

namespace internal {

template <class C, class M>
void write_field(Writer& w, const C& rec, const Field<C, M>& f) {
  const M& v = rec.*(f.member);
  if (f.presence != Always && Codec<M>::empty(v)) {
    if (f.presence == NullEmpty) {
      w.key(f.key);
      w.null();
    }
    return;
  }
  w.key(f.key);
  Codec<M>::write(w, v);
}

// Index of the field a JSON key names: an exact match first, then one that
// differs only in ASCII letter case; -1 when none.
template <class Tuple, size_t... I>
int find_field(const Tuple& t, std::string_view key, std::index_sequence<I...>) {
  int found = -1;
  ((found < 0 && std::get<I>(t).key == key ? (found = static_cast<int>(I)) : 0), ...);
  if (found >= 0) return found;
  ((found < 0 && ascii_iequal(std::get<I>(t).key, key) ? (found = static_cast<int>(I)) : 0), ...);
  return found;
}

template <class C, class Tuple, size_t... I>
Status read_field(Value& v, C& rec, const Tuple& t, int index, std::index_sequence<I...>) {
  Status st;
  ((index == static_cast<int>(I) ? (st = Codec<std::remove_cvref_t<decltype(rec.*(std::get<I>(t).member))>>::read(
                                         v, rec.*(std::get<I>(t).member)),
                                    0)
                                 : 0),
   ...);
  return st;
}

}  // namespace internal

template <class T>
struct Codec<T, std::enable_if_t<internal::is_record<T>::value>> {
  static void write(Writer& w, const T& rec) {
    w.begin_object();
    std::apply([&](const auto&... f) { (internal::write_field(w, rec, f), ...); }, Fields<T>::list);
    w.end_object();
  }
  static Status read(Value& v, T& rec) {
    if (v.is_null()) return {};
    constexpr auto& list = Fields<T>::list;
    constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(list)>>;
    return v.fields([&](std::string_view key, Value& fv) -> Status {
      const int i = internal::find_field(list, key, std::make_index_sequence<n>{});
      if (i < 0) return fv.skip();
      return internal::read_field(fv, rec, list, i, std::make_index_sequence<n>{});
    });
  }
  static bool empty(const T&) { return false; }
};

// The JSON text of v, or the encoder's error.
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  if (w.error()) return Fail(*w.error());
  return w.take();
}

// Reads one JSON text into out. On failure out may hold part of the input:
// decode into a fresh value when that matters (Decode does).
template <class T>
Status Unmarshal(std::string_view json, T& out) {
  return ReadDocument(json, [&](Value& v) { return Codec<T>::read(v, out); });
}

template <class T>
Result<T> Decode(std::string_view json) {
  T out{};
  TARVO_TRY(Unmarshal(json, out));
  return out;
}

}  // namespace tarvo::jsjson
