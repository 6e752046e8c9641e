#pragma once

// Typed JSON decoding shared by request bodies and state files.
//
// Text is parsed once into a document that remembers keys given twice, then a
// record is read from it through `Decoder<T>`. Errors name the offending field
// and where it sits ("gateways[0]: missing field `id`"), like the decoders that
// clients of this API are used to.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovi::json {

using Json = nlohmann::ordered_json;

// An absent value is written as null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Never throw: invalid UTF-8 in a string is written as U+FFFD.
std::string to_compact(const Json& value);
std::string to_pretty(const Json& value);

// Keys that occurred more than once in one object, by where that object sits.
//
// A place is a step (a key, or an index in decimal) below its parent place; the
// top is place 0. Only the places of objects with a repeated key and their
// ancestors are kept, each once, so the record grows with the input and not with
// its depth times the number of repeats. Objects given twice under one key share
// a place, as their locations read the same.
class DuplicateKeys {
 public:
  static constexpr std::size_t kTop = 0;

  bool empty() const { return keys_.empty(); }
  // The place one step below `parent`; nothing when no repeated key lies under it.
  std::optional<std::size_t> below(std::size_t parent, std::string_view step) const;
  bool contains(std::size_t place, std::string_view key) const;

  // While parsing: the place one step below `parent`, made on first use.
  std::size_t add_place(std::size_t parent, std::string_view step);
  void add(std::size_t place, std::string key);

 private:
  // Orders (place, text) pairs and looks them up by a view of the text.
  struct StepLess {
    using is_transparent = void;
    using View = std::pair<std::size_t, std::string_view>;
    static View view(const std::pair<std::size_t, std::string>& p) { return {p.first, p.second}; }
    static View view(const View& p) { return p; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };

  std::map<std::pair<std::size_t, std::string>, std::size_t, StepLess> places_;
  std::size_t next_place_ = kTop + 1;
  std::set<std::pair<std::size_t, std::string>, StepLess> keys_;
};

// What an error text may show of the input. Files that hold secrets are read
// with `withheld`: their errors give the kind and the position only, since a
// parser quotes the bytes it stopped at and a decoder the value it refused.
enum class ErrorDetail { quoted, withheld };

// Arrays and objects nested deeper than this are refused: each level costs the
// tree memory, so a body of nothing but "[" would otherwise cost gigabytes.
inline constexpr std::size_t kMaxNestingDepth = 128;

class Document {
 public:
  Json root;
  DuplicateKeys duplicates;
  ErrorDetail detail = ErrorDetail::quoted;
};

// Syntax only; the error is the parser's message.
std::expected<Document, std::string> parse(std::string_view text, ErrorDetail detail = ErrorDetail::quoted);

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ObjectReader;

template <class T, class Enable = void>
struct Decoder;

// A position inside a document while decoding.
class Node {
 public:
  Node(const Json& value, const Document& doc) : value_(&value), doc_(&doc) {}

  const Json& json() const { return *value_; }
  const Document& document() const { return *doc_; }
  Node child(std::string_view key, const Json& value) const;
  Node child(std::size_t index, const Json& value) const;

  // "gateways[0].kind"; empty at the top.
  std::string path() const;

  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void invalid_type(std::string_view expected) const;
  [[noreturn]] void invalid_value(std::string_view expected) const;

  ObjectReader object() const;

  // Whether `key` occurred more than once in this object.
  bool repeats(std::string_view key) const;

  template <class T>
  T get() const {
    return Decoder<T>::decode(*this);
  }

 private:
  // The named nodes from the top down to this one.
  std::vector<const Node*> chain() const;

  const Json* value_;
  const Document* doc_;
  const Node* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool has_key_ = false;
  bool has_index_ = false;
};

// Field access on an object. Keys not asked for are ignored; a key asked for
// that occurred twice is an error.
class ObjectReader {
 public:
  explicit ObjectReader(const Node& node) : node_(node) {}

  const Node& node() const { return node_; }
  bool contains(std::string_view key) const;

  // Missing is an error.
  template <class T>
  T required(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) node_.fail(missing_field(key));
    const Node child = node_.child(key, *v);
    return child.get<T>();
  }

  // Missing or null is absent.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    const Node child = node_.child(key, *v);
    return child.get<T>();
  }

  // Missing gives the fallback; a present value (null included) must decode.
  template <class T>
  T value_or(std::string_view key, T fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    const Node child = node_.child(key, *v);
    return child.get<T>();
  }

 private:
  const Json* find(std::string_view key) const;
  static std::string missing_field(std::string_view key);
  Node node_;
};

// "string \"x\"", "integer `5`", ...; only the kind ("string") when `detail` withholds values.
std::string describe_unexpected(const Json& value, ErrorDetail detail = ErrorDetail::quoted);

template <>
struct Decoder<bool> {
  static bool decode(const Node& n);
};
template <>
struct Decoder<std::string> {
  static std::string decode(const Node& n);
};
template <>
struct Decoder<Json> {
  static Json decode(const Node& n) { return n.json(); }
};

std::uint64_t decode_unsigned(const Node& n, std::uint64_t max, std::string_view name);
std::int64_t decode_signed(const Node& n, std::int64_t min, std::int64_t max, std::string_view name);

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const Node& n) {
    if constexpr (std::is_unsigned_v<T>) {
      return static_cast<T>(decode_unsigned(n, std::numeric_limits<T>::max(), type_name()));
    } else {
      return static_cast<T>(decode_signed(n, std::numeric_limits<T>::min(),
                                          std::numeric_limits<T>::max(), type_name()));
    }
  }
  static constexpr std::string_view type_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_unsigned_v<T>) return "u64";
    else if constexpr (sizeof(T) <= 4) return "i32";
    else return "i64";
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::optional<T> decode(const Node& n) {
    if (n.json().is_null()) return std::nullopt;
    return n.get<T>();
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::vector<T> decode(const Node& n) {
    if (!n.json().is_array()) n.invalid_type("a sequence");
    std::vector<T> out;
    out.reserve(n.json().size());
    std::size_t i = 0;
    for (const auto& item : n.json()) {
      const Node child = n.child(i++, item);
      out.push_back(child.get<T>());
    }
    return out;
  }
};

// Maps are ordered by key; a key given twice keeps its last value.
template <class T>
struct Decoder<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Node& n) {
    if (!n.json().is_object()) n.invalid_type("a map");
    std::map<std::string, T> out;
    for (const auto& [key, value] : n.json().items()) {
      const Node child = n.child(key, value);
      out.insert_or_assign(key, child.get<T>());
    }
    return out;
  }
};

// Enumerations written as fixed strings. Specialise with the names in
// declaration order: `static constexpr std::array<std::string_view, N> names`.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view wire_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
std::optional<E> enum_from_wire(std::string_view text) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "expected one of `a`, `b`, `c`" in the usual phrasing for 1, 2 or more names.
std::string expected_one_of(const std::string_view* names, std::size_t count);

template <NamedEnum E>
struct Decoder<E> {
  static E decode(const Node& n) {
    if (!n.json().is_string()) n.invalid_type("a string");
    const auto& text = n.json().template get_ref<const std::string&>();
    if (auto value = enum_from_wire<E>(text)) return *value;
    const auto& names = EnumNames<E>::names;
    const std::string expected = expected_one_of(names.data(), names.size());
    if (n.document().detail == ErrorDetail::withheld) n.fail("unknown variant, " + expected);
    n.fail("unknown variant `" + text + "`, " + expected);
  }
};

// Reads a record from a parsed document. The error is the decoder's message.
template <class T>
std::expected<T, std::string> decode(const Document& doc) {
  try {
    const Node root(doc.root, doc);
    return root.get<T>();
  } catch (const DecodeError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Parses and reads in one go, for files: syntax and shape errors alike are
// reported as one message.
template <class T>
std::expected<T, std::string> decode_text(std::string_view text, ErrorDetail detail = ErrorDetail::quoted) {
  auto doc = parse(text, detail);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return decode<T>(*doc);
}

}  // namespace tovi::json
