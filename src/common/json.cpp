#include "common/json.hpp"

#include <algorithm>
#include <unordered_set>

namespace tovi::json {

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the document like the library's own DOM parser, but notes every key
// that occurs twice in one object (the later value wins in the tree).
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return value(Json(v)); }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return value(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& top = stack_.back();
    if (!top.keys.insert(k).second) doc_.duplicates.emplace_back(pointer_of_top(), k);
    top.pending = &(*top.container)[k];
    top.pending_segment = escape_pointer_token(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* container;
    std::string segment;  // where this container sits in its parent
    std::unordered_set<std::string> keys;
    Json* pending = nullptr;
    std::string pending_segment;
  };

  // Stores a value at the current position; returns where it went and the
  // pointer segment it sits under.
  Json* place(Json&& v, std::string& segment) {
    if (stack_.empty()) {
      doc_.root = std::move(v);
      return &doc_.root;
    }
    Frame& top = stack_.back();
    if (top.container->is_array()) {
      segment = std::to_string(top.container->size());
      top.container->push_back(std::move(v));
      return &top.container->back();
    }
    segment = std::move(top.pending_segment);
    *top.pending = std::move(v);
    return top.pending;
  }

  bool value(Json&& v) {
    std::string segment;
    place(std::move(v), segment);
    return true;
  }

  bool open(Json&& v) {
    std::string segment;
    Json* at = place(std::move(v), segment);
    stack_.push_back(Frame{at, std::move(segment), {}, nullptr, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string pointer_of_top() const {
    std::string out;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      out += '/';
      out += stack_[i].segment;
    }
    return out;
  }

  Document& doc_;
  std::vector<Frame> stack_;
  std::string error_;
};

std::string strip_exception_prefix(std::string message) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!message.empty() && message.front() == '[') {
    const auto end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

}  // namespace

std::expected<Document, std::string> parse(std::string_view text) {
  Document doc;
  DocumentBuilder builder(doc);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(strip_exception_prefix(e.what()));
  }
  if (!ok) return std::unexpected(strip_exception_prefix(builder.error()));
  return doc;
}

Node Node::child(std::string_view key, const Json& value) const {
  Node n(value, *doc_);
  n.parent_ = this;
  n.key_ = key;
  n.has_key_ = true;
  return n;
}

Node Node::child(std::size_t index, const Json& value) const {
  Node n(value, *doc_);
  n.parent_ = this;
  n.index_ = index;
  n.has_index_ = true;
  return n;
}

std::vector<const Node*> Node::chain() const {
  std::vector<const Node*> chain;
  for (const Node* n = this; n != nullptr && (n->has_key_ || n->has_index_); n = n->parent_) chain.push_back(n);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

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

std::string Node::pointer() const {
  std::string out;
  for (const Node* n : chain()) {
    out += '/';
    out += n->has_index_ ? std::to_string(n->index_) : escape_pointer_token(n->key_);
  }
  return out;
}

void Node::fail(std::string_view message) const {
  const std::string where = path();
  if (where.empty()) throw DecodeError(std::string(message));
  throw DecodeError(where + ": " + std::string(message));
}

void Node::invalid_type(std::string_view expected) const {
  fail("invalid type: " + describe_unexpected(*value_) + ", expected " + std::string(expected));
}

void Node::invalid_value(std::string_view expected) const {
  fail("invalid value: " + describe_unexpected(*value_) + ", expected " + std::string(expected));
}

ObjectReader Node::object() const {
  if (!value_->is_object()) invalid_type("a JSON object");
  return ObjectReader(*this);
}

bool ObjectReader::contains(std::string_view key) const {
  return node_.json().find(key) != node_.json().end();
}

const Json* ObjectReader::find(std::string_view key) const {
  const auto& dups = node_.document().duplicates;
  if (!dups.empty()) {
    const std::string here = node_.pointer();
    for (const auto& [where, name] : dups) {
      if (where == here && name == key) node_.fail("duplicate field `" + std::string(key) + "`");
    }
  }
  const auto it = node_.json().find(key);
  return it == node_.json().end() ? nullptr : &*it;
}

std::string ObjectReader::missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + to_compact(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + to_compact(value) + "`";
    case Json::value_t::string:
      return "string " + to_compact(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

bool Decoder<bool>::decode(const Node& n) {
  if (!n.json().is_boolean()) n.invalid_type("a boolean");
  return n.json().get<bool>();
}

std::string Decoder<std::string>::decode(const Node& n) {
  if (!n.json().is_string()) n.invalid_type("a string");
  return n.json().get<std::string>();
}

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
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(max)) n.invalid_value(name);
    return static_cast<std::int64_t>(x);
  }
  if (v.is_number_integer()) {
    const auto x = v.get<std::int64_t>();
    if (x < min || x > max) n.invalid_value(name);
    return x;
  }
  n.invalid_type(name);
}

std::string expected_one_of(const std::string_view* names, std::size_t count) {
  const auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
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
