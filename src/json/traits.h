// How each type is read from a Source and written to a Writer.
//
// Scalars, optionals, lists and free values have built-in traits. A record is
// declared once with TOVEMAR_RECORD (members in declared order, wire names,
// aliases, defaults); an enumeration of wire strings with TOVEMAR_ENUM. Reading
// (object by name, array by position, every error text) and writing (declared
// order) follow from the declaration. A type with rules of its own specialises
// JsonTraits.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/describe.h"
#include "json/source.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"

namespace tovemar::json {

// Turns what a Source delivers into C++ values, and C++ values into Writer calls, by choosing a
// JsonTraits specialisation at compile time. Container traits call the traits of their element,
// and record traits walk a constant tuple of Field descriptions, so nested types combine without
// extra code. The first failure ends the whole read and is handed up to the caller through TRY.
// The empty Tag carries a type as a function argument, which lets argument-dependent lookup find
// the descriptor functions that the macros place in that type's own namespace.
template <class T>
struct Tag {};

// Left undefined, so a type without traits fails to compile instead of being read by some general
// rule. The second parameter is the slot for enable_if, which the integer traits use; records and
// enumerations are selected by concepts.
template <class T, class = void>
struct JsonTraits;

template <class T>
Result<T> read(Source& src) {
  return JsonTraits<T>::read(src);
}

template <class T>
void write(Writer& w, const T& v) {
  JsonTraits<T>::write(w, v);
}

// Some traits return a view of a literal and others build a string; this gives callers one owning
// type for both.
template <class T>
std::string expected_text() {
  return std::string(JsonTraits<T>::expected());
}

// Tells the record code at compile time which members may be missing from an object without a
// fallback, and on which ones omit_when_empty can act.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---------------------------------------------------------------------------
// Scalars

template <>
struct JsonTraits<std::string> {
  static constexpr std::string_view expected() { return "a string"; }
  // The kind is checked before anything is taken, so on a mismatch the offending value is still in
  // place for invalid_type_here to describe. The other scalar traits with a kind check follow the
  // same order.
  static Result<std::string> read(Source& src) {
    const auto kind = TRY(src.peek());
    if (kind == Kind::String) return src.take_string();
    return fail(src.invalid_type_here(expected()));
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct JsonTraits<bool> {
  static constexpr std::string_view expected() { return "a boolean"; }
  static Result<bool> read(Source& src) {
    const auto kind = TRY(src.peek());
    if (kind == Kind::Bool) return src.take_bool();
    return fail(src.invalid_type_here(expected()));
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// These short names stand for the target type in error texts: 300 read into a std::uint8_t is
// reported against "u8".
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else return "i8";
}

// bool counts as integral in C++, so it is kept out here; its own traits accept a JSON boolean and
// no number.
template <class I>
struct JsonTraits<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view expected() { return integer_name<I>(); }
  static Result<I> read(Source& src) {
    const auto kind = TRY(src.peek());
    if (kind != Kind::Number) return fail(src.invalid_type_here(expected()));
    const Number n = TRY(src.take_number());
    switch (n.type) {
      case Number::Type::PosInt:
        // Compared as unsigned 64-bit, so nothing wraps before the check: for std::int8_t the
        // limit is 127, so 127 passes and 128 is refused.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          return fail(src.error(invalid_value(found_unsigned(n.u), expected())));
        }
        return static_cast<I>(n.u);
      case Number::Type::NegInt:
        // An unsigned target refuses negative numbers outright. A signed one compares with its
        // minimum: for std::int8_t, -128 passes and -129 is refused.
        if (std::is_unsigned_v<I> || n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          return fail(src.error(invalid_value(found_signed(n.i), expected())));
        }
        return static_cast<I>(n.i);
      // A number held as Float is refused whatever its value, so a Float of 2.0 is not narrowed to
      // 2; control leaves the switch for the error below.
      case Number::Type::Float: break;
    }
    return fail(src.error(invalid_type(found_float(n.f), expected())));
  }
  static void write(Writer& w, I v) {
    // Each signedness widens to its own 64-bit call: a std::uint64_t above the signed maximum
    // would come out negative through int64.
    if constexpr (std::is_signed_v<I>) {
      w.int64(v);
    } else {
      w.uint64(v);
    }
  }
};

template <>
struct JsonTraits<double> {
  static constexpr std::string_view expected() { return "f64"; }
  static Result<double> read(Source& src) {
    const auto kind = TRY(src.peek());
    if (kind != Kind::Number) return fail(src.invalid_type_here(expected()));
    const Number n = TRY(src.take_number());
    // Integers are accepted too, but beyond 2^53 the conversion may round: 9007199254740993
    // becomes 9007199254740992.
    if (n.type == Number::Type::PosInt) return static_cast<double>(n.u);
    if (n.type == Number::Type::NegInt) return static_cast<double>(n.i);
    return n.f;
  }
  static void write(Writer& w, double v) { w.float64(v); }
};

// A 32-bit float: any JSON number, rounded to the nearest float.
template <>
struct JsonTraits<float> {
  static constexpr std::string_view expected() { return "f32"; }
  static Result<float> read(Source& src) {
    const double d = TRY(JsonTraits<double>::read(src));
    return static_cast<float>(d);
  }
  static void write(Writer& w, float v) { w.float32(v); }
};

template <>
struct JsonTraits<Unit> {
  static constexpr std::string_view expected() { return "unit"; }
  // Accepts null alone. The enumeration traits use it to check the content of their object form.
  static Result<Unit> read(Source& src) {
    const auto kind = TRY(src.peek());
    if (kind != Kind::Null) return fail(src.invalid_type_here(expected()));
    TRY_VOID(src.take_null());
    return Unit{};
  }
  static void write(Writer& w, Unit) { w.null(); }
};

template <>
struct JsonTraits<Value> {
  static constexpr std::string_view expected() { return "any valid JSON value"; }
  // No kind check is needed, since a Value can hold whatever kind comes next, null included.
  static Result<Value> read(Source& src) { return src.take_value(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---------------------------------------------------------------------------
// Containers

template <class T>
struct JsonTraits<std::optional<T>> {
  // Names the inner type only, so an error text does not offer null as a choice. It returns an
  // owning string because the inner expected() may build a temporary one.
  static std::string expected() { return std::string(JsonTraits<T>::expected()); }
  static Result<std::optional<T>> read(Source& src) {
    const auto kind = TRY(src.peek());
    // null is taken here before the inner traits can see it, so a std::optional<Value> reads null
    // as an empty optional, not as a Value holding null.
    if (kind == Kind::Null) {
      TRY_VOID(src.take_null());
      return std::optional<T>();
    }
    return std::optional<T>(TRY(JsonTraits<T>::read(src)));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      JsonTraits<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct JsonTraits<std::vector<T>> {
  static constexpr std::string_view expected() { return "a sequence"; }
  static Result<std::vector<T>> read(Source& src) {
    // The source may hold a byte array as one block, which is then taken whole. When take_bytes
    // yields nothing, the element loop below reads the same value from its start, with each number
    // checked against 0 to 255.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (auto bytes = src.take_bytes()) return std::move(*bytes);
    }
    const auto kind = TRY(src.peek());
    if (kind != Kind::Array) return fail(src.invalid_type_here(expected()));
    TRY_VOID(src.enter_array());
    std::vector<T> out;
    while (TRY(src.has_element())) out.push_back(TRY(JsonTraits<T>::read(src)));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) JsonTraits<T>::write(w, e);
    w.end_array();
  }
};

// A map with text keys; written in byte order of its keys.
template <class T>
struct JsonTraits<std::map<std::string, T>> {
  static constexpr std::string_view expected() { return "a map"; }
  static Result<std::map<std::string, T>> read(Source& src) {
    const auto kind = TRY(src.peek());
    if (kind != Kind::Object) return fail(src.invalid_type_here(expected()));
    TRY_VOID(src.enter_object());
    std::map<std::string, T> out;
    // next_key yields no key at the end of the object. After each key its value has to be read
    // before the next key is asked for.
    while (true) {
      auto key = TRY(src.next_key());
      if (!key) break;
      // A repeated key keeps its last value: {"a":1,"a":2} gives a = 2. Records differ, as they
      // refuse a repeated member.
      out.insert_or_assign(std::move(*key), TRY(JsonTraits<T>::read(src)));
    }
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      // The value must follow its key at once: the writer notes that a key is pending and leaves
      // out the comma before the next value.
      w.key(k);
      JsonTraits<T>::write(w, e);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------------------
// Records

// One member of a record: its wire name, the C++ member, and its options.
template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;

  std::string_view name;
  M C::*member;
  // Room for two aliases. RecordReader needs the descriptor as a compile-time constant, so a third
  // alias is a compile error, not a write past the array.
  std::array<std::string_view, 2> aliases{};
  std::size_t alias_count = 0;
  // Writing: an empty optional is left out instead of written as null.
  bool omit_when_empty = false;
  // Reading: the value taken when the member is absent (object form) or the
  // array ends before it (array form).
  M (*fallback)() = nullptr;
  // Reading and writing rules of this member alone.
  Result<M> (*reader)(Source&) = nullptr;
  void (*writer)(Writer&, const M&) = nullptr;
  // Which of the three are set, as constants the readers branch on.
  bool has_fallback = false;
  bool has_reader = false;
  bool has_writer = false;

  // Each option returns a changed copy, which lets calls be chained inside a constant descriptor,
  // as in field(...).alias(...).omit_empty().
  constexpr Field alias(std::string_view a) const {
    Field f = *this;
    f.aliases[f.alias_count++] = a;
    return f;
  }
  // Has an effect on std::optional members only; write_member does not test the flag for other
  // types.
  constexpr Field omit_empty() const {
    Field f = *this;
    f.omit_when_empty = true;
    return f;
  }
  // Takes a function, not a value, so that a default such as a string or a vector is built when it
  // is needed while the descriptor stays a constant.
  constexpr Field or_else(M (*fn)()) const {
    Field f = *this;
    f.fallback = fn;
    f.has_fallback = true;
    return f;
  }
  // Replaces JsonTraits for this member in both the object and the array form, so fn also decides
  // what null means. It is not called for an absent member.
  constexpr Field read_with(Result<M> (*fn)(Source&)) const {
    Field f = *this;
    f.reader = fn;
    f.has_reader = true;
    return f;
  }
  // Receives the member after its key has been written, so fn must write exactly one value. An
  // optional left out by omit_empty never reaches it.
  constexpr Field write_with(void (*fn)(Writer&, const M&)) const {
    Field f = *this;
    f.writer = fn;
    f.has_writer = true;
    return f;
  }

  // Compares whole names, case included. Aliases count for reading only; writing uses name.
  bool matches(std::string_view key) const {
    if (key == name) return true;
    for (std::size_t i = 0; i < alias_count; ++i) {
      if (aliases[i] == key) return true;
    }
    return false;
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{name, member};
}

template <class T, class Fields>
struct RecordDesc {
  std::string_view name;
  // A tuple of Field in declared order. That order also fixes which array element goes to which
  // member, so moving a member changes the array form.
  Fields fields;
  bool deny_unknown = false;
};

// The declaring macro must come before the first read or write of T, because the answer of a
// concept for a type may not change later in the program.
template <class T>
concept Record = requires { tovemar_record_info(Tag<T>{}); };

template <class T>
constexpr auto record_desc() {
  return tovemar_record_info(Tag<T>{});
}

namespace detail {

// Walks the descriptor by recursion on the member index I. Each step is a separate instantiation,
// which lets every member have its own type, and the I == N branch ends the walk.
template <class T>
struct RecordReader {
  static constexpr auto desc = record_desc<T>();
  static constexpr std::size_t N = std::tuple_size_v<std::decay_t<decltype(desc.fields)>>;

  // Lists wire names without aliases, in declared order, for the text of the unknown-member error.
  static std::array<std::string_view, N> names() {
    std::array<std::string_view, N> out{};
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      ((out[i++] = f.name), ...);
    }, desc.fields);
    return out;
  }

  // Field options are compile-time constants: branch on them without a
  // run-time test.
  template <std::size_t I>
  static constexpr bool has_fallback() { return std::get<I>(desc.fields).has_fallback; }
  template <std::size_t I>
  static constexpr bool has_reader() { return std::get<I>(desc.fields).has_reader; }
  template <std::size_t I>
  static constexpr bool has_writer() { return std::get<I>(desc.fields).has_writer; }

  template <std::size_t I>
  static Status read_member(Source& src, T& out) {
    constexpr const auto& f = std::get<I>(desc.fields);
    using M = typename std::decay_t<decltype(f)>::Member;
    if constexpr (has_reader<I>()) {
      out.*(f.member) = TRY(f.reader(src));
    } else {
      out.*(f.member) = TRY(JsonTraits<M>::read(src));
    }
    return {};
  }

  // Reads member `key`; false when the record has no such member.
  template <std::size_t I = 0>
  static Result<bool> read_named(Source& src, T& out, std::array<bool, N>& seen, std::string_view key) {
    // No member matched; the caller decides whether to skip the value or refuse it.
    if constexpr (I == N) {
      return false;
    } else {
      const auto& f = std::get<I>(desc.fields);
      if (f.matches(key)) {
        // Tested before the value is read. A name and its aliases share one slot, so with name
        // "id" and alias "key", {"id":1,"key":2} fails as a duplicate of "id".
        if (seen[I]) return fail(src.error(duplicate_field(f.name)));
        TRY_VOID(read_member<I>(src, out));
        seen[I] = true;
        return true;
      }
      return read_named<I + 1>(src, out, seen, key);
    }
  }

  template <std::size_t I = 0>
  static Status fill_absent(Source& src, T& out, const std::array<bool, N>& seen) {
    if constexpr (I == N) {
      return {};
    } else {
      const auto& f = std::get<I>(desc.fields);
      using M = typename std::decay_t<decltype(f)>::Member;
      if (!seen[I]) {
        // A fallback wins over the optional rule. With a fallback of 5 on an optional number, {}
        // gives 5, while an explicit null counts as seen and gives an empty optional.
        if constexpr (has_fallback<I>()) {
          out.*(f.member) = f.fallback();
        } else if constexpr (!IsOptional<M>::value) {
          // A default initialiser in the type does not excuse a member: without a fallback only an
          // optional may be absent, and it then keeps the value that T out{} gave it.
          return fail(src.error(missing_field(f.name)));
        }
      }
      return fill_absent<I + 1>(src, out, seen);
    }
  }

  // Array form from member I on; `ended` once the array ran out.
  template <std::size_t I = 0>
  static Status read_positional(Source& src, T& out, bool ended) {
    if constexpr (I == N) {
      // Not ended means that every member took an element and the array's end is still to be dealt
      // with. Once has_element has said no, this step is left out.
      if (!ended) TRY_VOID(src.leave_fixed_array());
      return {};
    } else {
      const auto& f = std::get<I>(desc.fields);
      // After the end has been seen, has_element is not asked again; the remaining members go
      // straight to their fallbacks.
      if (!ended && !TRY(src.has_element())) ended = true;
      if (ended) {
        if constexpr (has_fallback<I>()) {
          out.*(f.member) = f.fallback();
        } else {
          // Optionals are not excused here, unlike in the object form. The length reported is the
          // index of the first member with neither element nor fallback: [1, 2] for three members
          // without fallbacks gives 2.
          return fail(src.error(invalid_length(I, struct_with_elements(desc.name, N))));
        }
      } else {
        TRY_VOID(read_member<I>(src, out));
      }
      return read_positional<I + 1>(src, out, ended);
    }
  }

  static Result<T> read(Source& src) {
    const auto kind = TRY(src.peek());
    // Starts from the type's own defaults, so T must be default-constructible. On failure this
    // partly filled value is dropped and the caller gets the error alone.
    T out{};
    if (kind == Kind::Object) {
      TRY_VOID(src.enter_object());
      std::array<bool, N> seen{};
      while (true) {
        auto key = TRY(src.next_key());
        if (!key) break;
        if (!TRY(read_named(src, out, seen, *key))) {
          if (desc.deny_unknown) {
            // The list is built on the failing path only, so a successful read does not pay for
            // it.
            const auto all = names();
            return fail(src.error(unknown_field(*key, all)));
          }
          // The unknown member's value has to be passed over, or the next next_key would meet a
          // value where it expects a key.
          TRY_VOID(src.skip());
        }
      }
      // Runs after the last key, since members may come in any order. A wrong type or a duplicate
      // is therefore reported before a missing member.
      TRY_VOID(fill_absent(src, out, seen));
      return out;
    }
    if (kind == Kind::Array) {
      TRY_VOID(src.enter_array());
      TRY_VOID(read_positional(src, out, false));
      return out;
    }
    return fail(src.invalid_type_here(std::string("struct ") + std::string(desc.name)));
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    // The comma fold runs left to right, which is what keeps the output in declared order.
    [&]<std::size_t... I>(std::index_sequence<I...>) { (write_member<I>(w, v), ...); }(std::make_index_sequence<N>{});
    w.end_object();
  }

  template <std::size_t I>
  static void write_member(Writer& w, const T& v) {
    constexpr const auto& f = std::get<I>(desc.fields);
    using M = typename std::decay_t<decltype(f)>::Member;
    const M& m = v.*(f.member);
    if constexpr (IsOptional<M>::value) {
      // Must return before the key is written, because a key without a value would break the
      // output. Without the flag, an empty optional goes on and is written as null by its traits.
      if (f.omit_when_empty && !m) return;
    }
    w.key(f.name);
    if constexpr (has_writer<I>()) {
      f.writer(w, m);
    } else {
      JsonTraits<M>::write(w, m);
    }
  }
};

}  // namespace detail

// A record declared with TOVEMAR_RECORD_DECLARE is read and written by the
// functions its one TOVEMAR_RECORD_DEFINE compiles; any other record is
// compiled wherever it is read or written.
template <class T>
concept CompiledOnceRecord = requires(Source& src, Writer& w, const T& v) {
  { tovemar_record_read(Tag<T>{}, src) } -> std::same_as<Result<T>>;
  tovemar_record_write(Tag<T>{}, w, v);
};

template <Record T>
struct JsonTraits<T> {
  static std::string expected() { return std::string("struct ") + std::string(record_desc<T>().name); }
  static Result<T> read(Source& src) {
    // The declaration of the two functions must be visible wherever the record is used; a file
    // that saw only the descriptor would pick the other branch for the same type.
    if constexpr (CompiledOnceRecord<T>) {
      return tovemar_record_read(Tag<T>{}, src);
    } else {
      return detail::RecordReader<T>::read(src);
    }
  }
  static void write(Writer& w, const T& v) {
    if constexpr (CompiledOnceRecord<T>) {
      tovemar_record_write(Tag<T>{}, w, v);
    } else {
      detail::RecordReader<T>::write(w, v);
    }
  }
};

// ---------------------------------------------------------------------------
// Enumerations of wire strings

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> values;
};

template <class E>
concept WireEnum = requires { tovemar_enum_info(Tag<E>{}); };

template <class E>
constexpr auto enum_desc() {
  return tovemar_enum_info(Tag<E>{});
}

// Gives the first text listed for the value. An enumerator may be listed twice with different
// texts: both are then read, and the first is written. A value that is not listed gives an empty
// view.
template <WireEnum E>
std::string_view enum_text(E e) {
  for (const auto& [v, s] : enum_desc<E>().values) {
    if (v == e) return s;
  }
  return {};
}

// Matches the whole text, case included; no match yields nullopt, which variant turns into an
// error.
template <WireEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& [v, s] : enum_desc<E>().values) {
    if (s == text) return v;
  }
  return std::nullopt;
}

template <WireEnum E>
struct JsonTraits<E> {
  static constexpr std::string_view expected() { return "string or map"; }

  // Shared by the string and the object form, so both give the same error, listing the accepted
  // texts in declared order.
  static Result<E> variant(Source& src, const std::string& text) {
    if (const auto e = enum_from_text<E>(text)) return *e;
    constexpr auto desc = enum_desc<E>();
    std::array<std::string_view, desc.values.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = desc.values[i].second;
    return fail(src.error(unknown_variant(text, names)));
  }

  // A string naming a value, or an object whose only member names one with
  // null as its content.
  static Result<E> read(Source& src) {
    const auto kind = TRY(src.peek());
    if (kind == Kind::String) return variant(src, TRY(src.take_string()));
    if (kind == Kind::Object) {
      // When the source knows the size, a wrong count is refused before any member is read. When
      // it does not, the two next_key checks below enforce the same rule.
      if (const auto size = src.object_size(); size && *size != 1) {
        return fail(src.error(invalid_value(found_map(), "map with a single key")));
      }
      TRY_VOID(src.enter_object());
      const auto key = TRY(src.next_key());
      if (!key) return fail(src.error(invalid_value(found_map(), "map with a single key")));
      const E e = TRY(variant(src, *key));
      // {"low":null} is accepted where "low" is; {"low":1} fails with "unit" as the expected type.
      TRY(JsonTraits<Unit>::read(src));
      // Asking for another key both catches a second member and brings the source to the end of
      // the object.
      if (TRY(src.next_key())) return fail(src.error(invalid_value(found_map(), "map with a single key")));
      return e;
    }
    return fail(src.invalid_type_here(expected()));
  }
  // Writes the string form only, so a value read from the object form does not come back out in
  // that shape.
  static void write(Writer& w, E e) { w.string(enum_text(e)); }
};

}  // namespace tovemar::json

// Declares a record: TOVEMAR_RECORD(Type, field("wireName", &Type::member), ...).
// Use in the namespace of Type. The record's wire name is the type's name.
#define TOVEMAR_RECORD(Type, ...)                                                          \
  inline constexpr auto tovemar_record_info(::tovemar::json::Tag<Type>) {                  \
    using ::tovemar::json::field;                                                          \
    return ::tovemar::json::RecordDesc<Type, decltype(std::make_tuple(__VA_ARGS__))>{      \
        #Type, std::make_tuple(__VA_ARGS__)};                                              \
  }

// As TOVEMAR_RECORD, for a record whose wire name differs from the type name.
#define TOVEMAR_RECORD_AS(Type, WireName, ...)                                             \
  inline constexpr auto tovemar_record_info(::tovemar::json::Tag<Type>) {                  \
    using ::tovemar::json::field;                                                          \
    return ::tovemar::json::RecordDesc<Type, decltype(std::make_tuple(__VA_ARGS__))>{      \
        WireName, std::make_tuple(__VA_ARGS__)};                                           \
  }

// A record that refuses members it does not know ("unknown field").
#define TOVEMAR_RECORD_STRICT(Type, ...)                                                   \
  inline constexpr auto tovemar_record_info(::tovemar::json::Tag<Type>) {                  \
    using ::tovemar::json::field;                                                          \
    return ::tovemar::json::RecordDesc<Type, decltype(std::make_tuple(__VA_ARGS__))>{      \
        #Type, std::make_tuple(__VA_ARGS__), true};                                        \
  }

// A record read or written in more than one file is compiled once: its header
// follows TOVEMAR_RECORD with TOVEMAR_RECORD_DECLARE(Type), and one source
// file of its library holds TOVEMAR_RECORD_DEFINE(Type), both in the record's
// namespace. Every other file calls the two functions instead of compiling the
// member-by-member reading and writing again.
#define TOVEMAR_RECORD_DECLARE(Type)                                                       \
  ::tovemar::Result<Type> tovemar_record_read(::tovemar::json::Tag<Type>,                  \
                                              ::tovemar::json::Source& src);               \
  void tovemar_record_write(::tovemar::json::Tag<Type>, ::tovemar::json::Writer& w,        \
                            const Type& v);

// Calls RecordReader directly. Going through JsonTraits would choose these same two functions
// again and recurse without end.
#define TOVEMAR_RECORD_DEFINE(Type)                                                        \
  ::tovemar::Result<Type> tovemar_record_read(::tovemar::json::Tag<Type>,                  \
                                              ::tovemar::json::Source& src) {              \
    return ::tovemar::json::detail::RecordReader<Type>::read(src);                         \
  }                                                                                        \
  void tovemar_record_write(::tovemar::json::Tag<Type>, ::tovemar::json::Writer& w,        \
                            const Type& v) {                                               \
    ::tovemar::json::detail::RecordReader<Type>::write(w, v);                              \
  }

// Declares an enumeration of wire strings:
// TOVEMAR_ENUM(TaskPriority, {TaskPriority::Low, "low"}, ...).
#define TOVEMAR_ENUM(Type, ...)                                                            \
  inline constexpr auto tovemar_enum_info(::tovemar::json::Tag<Type>) {                    \
    constexpr std::pair<Type, std::string_view> values[] = {__VA_ARGS__};                  \
    ::tovemar::json::EnumDesc<Type, std::size(values)> desc{#Type, {}};                    \
    for (std::size_t i = 0; i < std::size(values); ++i) desc.values[i] = values[i];        \
    return desc;                                                                           \
  }
