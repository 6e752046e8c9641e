/*
 * Parses JSON into a Document with a SAX builder that rebuilds the tree and records where
 * duplicate keys occur. Decoding then walks the tree through Node and ObjectReader. Each Node
 * knows its parent, so errors carry a path like "device.hostname", and an object read rejects a
 * field that was repeated. ErrorDetail decides what error text may show: under withheld, parse
 * errors drop the bytes they quote. Only quoted includes values in decode errors.
 */
#include "common/json.hpp"

#include <algorithm>
#include <unordered_map>

namespace tovi::json {

std::string to_compact(const Json& value) {
  // An indent of -1 gives one line. `replace` turns invalid UTF-8 into U+FFFD instead of throwing,
  // so any string can be dumped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  // The same as `to_compact`, with two-space indentation.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

std::string strip_exception_prefix(std::string message) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!message.empty() && message.front() == '[') {
    // A message that starts with '[' but has no "] " is returned whole.
    const auto end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

// The parser's message without the bytes it quotes: "...; last read: '<bytes>'"
// after a lexer error, "number overflow parsing '<bytes>'" for a huge number.
// What comes before the quote is fixed text and the position.
std::string without_content(std::string message, std::size_t position) {
  // Everything from the quote to the end goes; the position given before it stays.
  if (const auto quote = message.find("; last read: '"); quote != std::string::npos) {
    message.erase(quote);
  } else if (const auto number = message.find(" parsing '"); number != std::string::npos) {
    message.erase(number);
    // That message has no position of its own, so the parser's byte offset is appended. Example: a
    // number overflow at offset 7 ends "number overflow at byte 7".
    message += " at byte " + std::to_string(position);
  }
  return message;
}

// Builds the document like the library's own DOM parser, but notes every key
// that occurs twice in one object (the later value wins in the tree). Keys are
// indexed per object as they come, so wide objects do not cost a scan per key.
class DocumentBuilder {
 public:
  // Keeps a reference: `doc` must outlive the builder.
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  // Every scalar event stores its value at the current position; returning true lets parsing go
  // on.
  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  // The number's source text is ignored; only the parsed double is kept.
  bool number_float(Json::number_float_t v, const std::string&) { return value(Json(v)); }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return value(Json::binary(std::move(v))); }

  // Size hints are ignored; each container starts empty and fills as events arrive.
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // `positions` maps each key already seen in this object to its index among the entries, so
  // finding a repeat costs one hash lookup. A first occurrence appends a null entry. A repeat is
  // recorded and reuses the old entry, so the later value overwrites it in place. Example:
  // {"a":1,"b":2,"a":3} gives a=3, b=2, with "a" noted as a duplicate at this object's place.
  bool key(std::string& k) {
    Frame& top = stack_.back();
    auto& object = top.container->get_ref<Json::object_t&>();
    const auto [at, fresh] = top.positions.try_emplace(k, object.size());
    if (fresh) {
      object.emplace_back(k, nullptr);
    } else {
      doc_.duplicates.add(place_of_top(), k);
    }
    // Points into the object's entries. It stays valid because the next event stores the value
    // before any further key can append.
    top.pending = &(object.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    // Saved in case the value is a container, whose frame needs its step for `place_of_top`.
    top.pending_step = std::move(k);
    return true;
  }

  // Returning false stops the parser. The stored message loses its tag and, under withheld, the
  // input bytes it quotes.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = strip_exception_prefix(ex.what());
    if (doc_.detail == ErrorDetail::withheld) error_ = without_content(std::move(error_), position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // One frame for each open container, from the root at the bottom to the innermost at the top.
  struct Frame {
    // Stays valid because a container gets no new entry while a child's frame is above it.
    Json* container;
    std::string step;  // where this container sits in its parent: a key, or an index in decimal
    std::optional<std::size_t> place;  // among the duplicates, once one lies in or under it
    std::unordered_map<std::string, std::size_t> positions;  // an object's keys and their entries
    // Set by `key` and used by the next value in this object.
    Json* pending = nullptr;
    std::string pending_step;
  };

  // Stores a value at the current position; returns where it went and the
  // step it sits under.
  Json* place(Json&& v, std::string& step) {
    // The first event, with nothing open, is the root value.
    if (stack_.empty()) {
      doc_.root = std::move(v);
      return &doc_.root;
    }
    Frame& top = stack_.back();
    // An array element's step is the index it is about to take; the third element gets "2".
    if (top.container->is_array()) {
      step = std::to_string(top.container->size());
      top.container->push_back(std::move(v));
      return &top.container->back();
    }
    // An object value goes into the entry that `key` prepared.
    step = std::move(top.pending_step);
    *top.pending = std::move(v);
    return top.pending;
  }

  // Scalars have no frame, so their step is unused.
  bool value(Json&& v) {
    std::string step;
    place(std::move(v), step);
    return true;
  }

  bool open(Json&& v) {
    // Checked before storing. The stack holds one frame per open container, so at most
    // kMaxNestingDepth levels open. The next one fails with this message, and `parse` returns it
    // because `sax_parse` returns false.
    if (stack_.size() == kMaxNestingDepth) {
      error_ = "parse error: nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels";
      return false;
    }
    std::string step;
    const bool top_level = stack_.empty();
    Json* at = place(std::move(v), step);
    Frame frame{at, std::move(step), std::nullopt, {}, nullptr, {}};
    // The root frame always has a place, so the downward search in `place_of_top` stops at the
    // bottom frame at the latest.
    if (top_level) frame.place = DuplicateKeys::kTop;
    stack_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    // The strict parser pairs each end with its start, so a frame is always there to pop.
    stack_.pop_back();
    return true;
  }

  // The place of the innermost open object, recording it and any ancestors
  // not yet recorded; each open container is recorded at most once.
  std::size_t place_of_top() {
    // Searches down from the top for the nearest frame that already has a place, then gives each
    // frame above it a place from its parent's place and its step. Example: for
    // {"x":[{"y":1,"y":2}]}, the second "y" records (kTop,"x"), then (that place,"0"). The key is
    // then added under the last one.
    std::size_t known = stack_.size() - 1;
    while (!stack_[known].place) --known;
    for (std::size_t i = known + 1; i < stack_.size(); ++i) {
      stack_[i].place = doc_.duplicates.add_place(*stack_[i - 1].place, stack_[i].step);
    }
    return *stack_.back().place;
  }

  // The document being built; it receives the root and the duplicate records.
  Document& doc_;
  std::vector<Frame> stack_;
  // Set by `parse_error` or by the depth check in `open`.
  std::string error_;
};

}  // namespace

// The whole text must be one JSON value; `detail` governs every error message for this document.
std::expected<Document, std::string> parse(std::string_view text, ErrorDetail detail) {
  Document doc;
  // Kept in the document so that later decode errors follow the same rule.
  doc.detail = detail;
  DocumentBuilder builder(doc);
  bool ok = false;
  try {
    // `strict` rejects text after the value, and comments are rejected too. Builder errors return
    // false rather than throwing; the catch handles exceptions raised any other way.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    // Under withheld, a fixed text is returned, since the exception message may quote input.
    if (detail == ErrorDetail::withheld) return std::unexpected(std::string("parse error"));
    return std::unexpected(strip_exception_prefix(e.what()));
  }
  // This holds the message from `parse_error` or from the depth check.
  if (!ok) return std::unexpected(builder.error());
  return doc;
}

// Nothing means no duplicate key was recorded in or under that child.
std::optional<std::size_t> DuplicateKeys::below(std::size_t parent, std::string_view step) const {
  const auto it = places_.find(StepLess::View{parent, step});
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

bool DuplicateKeys::contains(std::size_t place, std::string_view key) const {
  return keys_.find(StepLess::View{place, key}) != keys_.end();
}

// An existing place is reused, so a second duplicate in the same container adds no new place. New
// places are numbered in order of first need.
std::size_t DuplicateKeys::add_place(std::size_t parent, std::string_view step) {
  if (auto known = below(parent, step)) return *known;
  const std::size_t place = next_place_++;
  places_.emplace(std::pair(parent, std::string(step)), place);
  return place;
}

void DuplicateKeys::add(std::size_t place, std::string key) { keys_.emplace(place, std::move(key)); }

// The child keeps a pointer to this node, so it is only usable while this node lives; decoders
// create children on their own stack frames.
Node Node::child(std::string_view key, const Json& value) const {
  Node n(value, *doc_);
  n.parent_ = this;
  n.key_ = key;
  n.has_key_ = true;
  return n;
}

// Same as the keyed form, but the step is an array index.
Node Node::child(std::size_t index, const Json& value) const {
  Node n(value, *doc_);
  n.parent_ = this;
  n.index_ = index;
  n.has_index_ = true;
  return n;
}

// The root node has neither key nor index, so the walk stops there. Reversing puts the outermost
// step first.
std::vector<const Node*> Node::chain() const {
  std::vector<const Node*> chain;
  for (const Node* n = this; n != nullptr && (n->has_key_ || n->has_index_); n = n->parent_) chain.push_back(n);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Example: key "device", index 2, key "name" gives "device[2].name". A dot goes only between keys,
// never first or before an index.
std::string Node::path() const {
  std::string out;
  for (const Node* n : chain()) {
    if (n->has_index_) {
      out += '[';
      out += std::to_string(n->index_);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += n->key_;
    }
  }
  return out;
}

void Node::fail(std::string_view message) const {
  const std::string where = path();
  // At the root the path is empty, so the message stands alone; otherwise it reads like
  // "wifi.ssid: invalid type: ...".
  if (where.empty()) throw DecodeError(std::string(message));
  throw DecodeError(where + ": " + std::string(message));
}

void Node::invalid_type(std::string_view expected) const {
  // Throws through `fail`. Example under quoted: "invalid type: string \"yes\", expected a
  // boolean".
  fail("invalid type: " + describe_unexpected(*value_, doc_->detail) + ", expected " + std::string(expected));
}

void Node::invalid_value(std::string_view expected) const {
  fail("invalid value: " + describe_unexpected(*value_, doc_->detail) + ", expected " + std::string(expected));
}

ObjectReader Node::object() const {
  // A non-object throws before any ObjectReader exists.
  if (!value_->is_object()) invalid_type("a JSON object");
  return ObjectReader(*this);
}

bool ObjectReader::contains(std::string_view key) const {
  // Unlike `find`, this does not check for duplicates.
  return node_.json().find(key) != node_.json().end();
}

// Follows the recorded places from kTop along this node's chain. A step with no recorded place
// means no duplicate lies below, so the answer is false. The empty check skips building the chain
// for documents without duplicates.
bool Node::repeats(std::string_view key) const {
  const DuplicateKeys& dups = doc_->duplicates;
  if (dups.empty()) return false;
  std::size_t place = DuplicateKeys::kTop;
  for (const Node* n : chain()) {
    // An index is matched as its decimal text, the same form `place` recorded.
    const auto next = n->has_index_ ? dups.below(place, std::to_string(n->index_)) : dups.below(place, n->key_);
    if (!next) return false;
    place = *next;
  }
  return dups.contains(place, key);
}

const Json* ObjectReader::find(std::string_view key) const {
  // The tree holds only the last value, so a repeated field would otherwise be read silently.
  if (node_.repeats(key)) node_.fail("duplicate field `" + std::string(key) + "`");
  const auto it = node_.json().find(key);
  return it == node_.json().end() ? nullptr : &*it;
}

std::string ObjectReader::missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// Only quoted shows the value itself; the other modes name just its kind. Arrays and objects are
// never quoted. A string appears as encoded JSON, with quotes and escapes.
std::string describe_unexpected(const Json& value, ErrorDetail detail) {
  const bool quoted = detail == ErrorDetail::quoted;
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      if (!quoted) return "boolean";
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return quoted ? "integer `" + to_compact(value) + "`" : "integer";
    case Json::value_t::number_float:
      return quoted ? "floating point `" + to_compact(value) + "`" : "floating point";
    case Json::value_t::string:
      return quoted ? "string " + to_compact(value) : "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

bool Decoder<bool>::decode(const Node& n) {
  // `invalid_type` throws, so `get` runs only on a boolean.
  if (!n.json().is_boolean()) n.invalid_type("a boolean");
  return n.json().get<bool>();
}

std::string Decoder<std::string>::decode(const Node& n) {
  if (!n.json().is_string()) n.invalid_type("a string");
  return n.json().get<std::string>();
}

// A non-negative integer up to `max` is returned. Any other integer is an invalid value; anything
// else is an invalid type. Both throw, so no path falls off the end. Example with max 65535: 70000
// and -1 are invalid values, "1" is an invalid type.
std::uint64_t decode_unsigned(const Node& n, std::uint64_t max, std::string_view name) {
  const Json& v = n.json();
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    if (x > max) n.invalid_value(name);
    return x;
  }
  if (v.is_number_integer()) n.invalid_value(name);  // negative
  n.invalid_type(name);
}

std::int64_t decode_signed(const Node& n, std::int64_t min, std::int64_t max, std::string_view name) {
  const Json& v = n.json();
  // The parser stores non-negative integers as unsigned, so 2^63 lands here and fails against an
  // int64 maximum.
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(max)) n.invalid_value(name);
    return static_cast<std::int64_t>(x);
  }
  // Negative integers are checked against both bounds.
  if (v.is_number_integer()) {
    const auto x = v.get<std::int64_t>();
    if (x < min || x > max) n.invalid_value(name);
    return x;
  }
  n.invalid_type(name);
}

// Example: {"a","b","c"} gives "expected one of `a`, `b`, `c`"; two names give "expected `a` or
// `b`".
std::string expected_one_of(const std::string_view* names, std::size_t count) {
  // Appended rather than "`" + ...: GCC 12 at -O3 reports a false overlap in
  // that form (-Wrestrict).
  const auto quoted = [](std::string_view s) {
    std::string out = "`";
    out += s;
    out += '`';
    return out;
  };
  // With no names there is nothing to expect, so the text says so.
  if (count == 0) return "there are no variants";
  if (count == 1) return "expected " + quoted(names[0]);
  if (count == 2) return "expected " + quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

}  // namespace tovi::json
