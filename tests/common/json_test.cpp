/*
 * Tests how the json library decodes records, its parse limits and error texts, and its writers.
 * The global operator new and delete are replaced, so that while peak_bytes_during runs some work,
 * every allocation adds its usable size to a live total, every free subtracts it, and the highest
 * total reached is kept. Decoders for two sample records, Box holding Items, come from
 * specializing Decoder and EnumNames. They read fields through the required, optional and value_or
 * calls of the object view. The tests check decoded values and defaults, error messages with field
 * paths, and the peak memory a parse holds.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

// Counts the bytes held through operator new while a test asks for it, so the
// memory a parse needs can be checked without timing anything.
namespace {

// Counting is off except inside peak_bytes_during, so allocations made by the test framework go
// unrecorded.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};

void note_allocated(void* p) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  // malloc_usable_size is used on both sides, so a free subtracts exactly what its allocation
  // added, even when the block is larger than was asked for.
  const auto live = g_live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak_bytes.load();
  // Raises the peak only while live exceeds it; a failed exchange reloads peak, and the comparison
  // runs again.
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
}

// Peak bytes held at once while `work` runs, beyond what was held before.
template <class F>
std::int64_t peak_bytes_during(F&& work) {
  // Both counters start at zero, so memory held beforehand is not counted. Freeing an older block
  // during the work can push live below zero, but that never raises the peak.
  g_live_bytes = 0;
  g_peak_bytes = 0;
  g_counting = true;
  work();
  g_counting = false;
  return g_peak_bytes.load();
}

}  // namespace

void* operator new(std::size_t size) {
  // A zero-byte request still gets its own non-null block, as operator new requires.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}

void operator delete(void* p) noexcept {
  if (p != nullptr && g_counting.load(std::memory_order_relaxed)) {
    // Only frees made while counting is on reduce the live total.
    g_live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  }
  std::free(p);
}

// The sized form forwards to the plain delete, so every release goes through the same accounting.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

// The library's temporary buffers come from the nothrow form; it must pair
// with the delete above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Returns null instead of throwing when malloc fails, as the nothrow form must.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) note_allocated(p);
  return p;
}

void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

using namespace tovi::json;

enum class Color { Red, LightBlue };

struct Item {
  std::string id;
  Color color;
  std::map<std::string, std::string> tags;
};

struct Box {
  std::uint16_t version;
  std::optional<std::string> label;
  std::vector<Item> items;
  std::uint64_t stamp;
};

}  // namespace

template <>
struct tovi::json::EnumNames<Color> {
  // Listed in the enum's order; the test below decodes "light-blue" as LightBlue.
  static constexpr std::array<std::string_view, 2> names{"red", "light-blue"};
};

template <>
struct tovi::json::Decoder<Item> {
  // id and color are required; a missing tags key gives an empty map.
  static Item decode(const Node& n) {
    const auto o = n.object();
    return {o.required<std::string>("id"), o.required<Color>("color"),
            o.value_or<std::map<std::string, std::string>>("tags", {})};
  }
};

template <>
struct tovi::json::Decoder<Box> {
  static Box decode(const Node& n) {
    const auto o = n.object();
    // version is required, label may be absent or null, and items and stamp default to empty and
    // 0.
    return {o.required<std::uint16_t>("version"), o.optional<std::string>("label"),
            o.value_or<std::vector<Item>>("items", {}), o.value_or<std::uint64_t>("stamp", 0)};
  }
};

namespace {

TEST(JsonDecode, ReadsRecordsAndDefaults) {
  // Shows that an unknown key is ignored, that null fills the optional label, and that stamp takes
  // the largest 64-bit unsigned value.
  auto box = decode_text<Box>(
      R"({"version":1,"label":null,"extra":[1,2],"items":[{"id":"a","color":"light-blue","tags":{"z":"1","a":"2"}}],)"
      R"("stamp":18446744073709551615})");
  ASSERT_TRUE(box) << box.error();
  EXPECT_EQ(box->version, 1);
  EXPECT_FALSE(box->label);
  ASSERT_EQ(box->items.size(), 1u);
  EXPECT_EQ(box->items[0].color, Color::LightBlue);
  // std::map sorts its keys, so "a" comes first even though "z" was written first.
  EXPECT_EQ(box->items[0].tags.begin()->first, "a");
  EXPECT_EQ(box->stamp, 18446744073709551615ull);

  // Only the required field is present, so every default applies.
  auto minimal = decode_text<Box>(R"({"version":2})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->items.empty());
}

TEST(JsonDecode, ErrorsNameTheFieldAndWhereItIs) {
  // Paths in messages join keys with dots and put array indices in brackets, as in items[0].color.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `version`"},
      {R"({"version":1,"version":2})", "duplicate field `version`"},
      {R"({"version":1,"items":[{"id":"a","color":"red"},{"color":"red"}]})", "items[1]: missing field `id`"},
      {R"({"version":1,"items":[{"id":"a","color":"Red"}]})",
       "items[0].color: unknown variant `Red`, expected `red` or `light-blue`"},
      {R"({"version":1,"items":[{"id":"a","id":"b","color":"red"}]})", "items[0]: duplicate field `id`"},
      {R"({"version":1,"items":[{"id":"a","color":"red"},{"id":"b","color":"red","color":"red"}]})",
       "items[1]: duplicate field `color`"},
      // A repeat is tied to the place of its object, not to an object that merely looks alike.
      {R"({"version":1,"items":[{"id":"a","color":"red"}],"x":{"items":[{"id":"a","id":"b"}]},"version":2})",
       "duplicate field `version`"},
      {R"({"version":"1"})", "version: invalid type: string \"1\", expected u16"},
      {R"({"version":70000})", "version: invalid value: integer `70000`, expected u16"},
      {R"({"version":-1})", "version: invalid value: integer `-1`, expected u16"},
      {R"({"version":1.5})", "version: invalid type: floating point `1.5`, expected u16"},
      {R"({"version":1,"items":null})", "items: invalid type: null, expected a sequence"},
      {R"({"version":1,"items":[{"id":"a","color":"red","tags":{"k":1}}]})",
       "items[0].tags.k: invalid type: integer `1`, expected a string"},
      {R"([])", "invalid type: sequence, expected a JSON object"},
  };
  for (const auto& [text, message] : cases) {
    auto box = decode_text<Box>(text);
    ASSERT_FALSE(box) << text;
    EXPECT_EQ(box.error(), message) << text;
  }
}

TEST(JsonDecode, KeysGivenTwiceOutsideRecordFieldsAreAccepted) {
  // Unknown keys are ignored even when repeated; inside a map the last value wins.
  auto box = decode_text<Box>(
      R"({"version":1,"x":1,"x":2,"items":[{"id":"a","color":"red","tags":{"k":"1","k":"2"}}]})");
  ASSERT_TRUE(box) << box.error();
  // Duplicates are refused only for the fields that a record decodes.
  EXPECT_EQ(box->items[0].tags.at("k"), "2");
}

TEST(JsonDecode, RepeatsElsewhereDoNotTouchTheRecord) {
  // Keys repeated in objects the record does not read, at places that differ only in
  // where they sit ("items/0" under "a/b" or "a~b", an index against a key), are fine.
  for (const char* text : {
           R"({"version":1,"items":[{"id":"a","color":"red"}],"x":{"items":[{"id":"a","id":"b"}]}})",
           R"({"version":1,"items":[{"id":"a","color":"red"}],"items/0":{"id":1,"id":2}})",
           R"({"version":1,"items":[{"id":"a","color":"red"}],"a/b":{"c":{"id":1,"id":2}},"a~b":{}})",
           R"({"version":1,"items":[{"id":"a","color":"red"}],"x":[{"id":1},{"id":1,"id":2}]})",
       }) {
    auto box = decode_text<Box>(text);
    EXPECT_TRUE(box) << text << ": " << box.error();
  }
}

TEST(JsonParse, RepeatedKeysInDeepNestingCostMemoryInProportionToTheInput) {
  // 64 KiB of objects nested as deep as the parser allows, the innermost one a
  // long run of one key repeated.
  const std::string head = R"({"version":1,"version":2,"x":)";
  // The outer object, these levels and the innermost object together reach exactly
  // kMaxNestingDepth.
  const std::size_t depth = kMaxNestingDepth - 2;
  std::string text = head;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "{";
  const std::string repeat = R"("a":0,)";
  while (text.size() + repeat.size() + depth + 8 < 65536) text += repeat;
  text += R"("a":0})";
  text += std::string(depth, '}');
  text += "}";
  ASSERT_LE(text.size(), 65536u);

  // doc lives outside the lambda, so the parsed tree is still held when the work ends and counts
  // toward the peak.
  std::optional<std::expected<Document, std::string>> doc;
  const std::int64_t peak = peak_bytes_during([&] { doc.emplace(parse(text)); });
  ASSERT_TRUE(*doc) << (*doc).error();
  // The tree and the parser's stack take a few hundred bytes per level; a
  // record of every repeat's full location takes over 30 MB.
  EXPECT_LT(peak, static_cast<std::int64_t>(128 * text.size())) << "peak bytes " << peak;

  // The same document still reports the repeated top-level version, so parsing kept enough to
  // detect that duplicate cheaply.
  auto box = decode<Box>(**doc);
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error(), "duplicate field `version`");
}

TEST(JsonParse, NestingIsLimitedSoHostileInputCannotExhaustMemory) {
  // nested(n) gives n opening brackets followed by n closing ones, which is n levels deep.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxNestingDepth)));
  std::string objects;
  for (std::size_t i = 0; i < kMaxNestingDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxNestingDepth, '}');
  // The same depth of objects also parses, so objects and arrays count toward one limit.
  EXPECT_TRUE(parse(objects));

  const std::string refused = "parse error: nesting deeper than 128 levels";
  // One level past the limit is refused, both for arrays alone and for arrays inside an object.
  for (const std::string& text : {nested(kMaxNestingDepth + 1), "{\"a\":" + nested(kMaxNestingDepth) + "}"}) {
    auto doc = parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error(), refused);
  }

  // 16 MiB of "[", as a hostile server might answer: refused at the limit,
  // after a few kilobytes of work.
  const std::string hostile(16 * 1024 * 1024, '[');
  std::optional<std::expected<Document, std::string>> doc;
  const std::int64_t peak = peak_bytes_during([&] { doc.emplace(parse(hostile)); });
  ASSERT_FALSE(*doc);
  EXPECT_EQ((*doc).error(), refused);
  // A peak under 1 MiB for 16 MiB of input shows the parse stops at the limit rather than taking
  // in the whole input.
  EXPECT_LT(peak, 1024 * 1024) << "peak bytes " << peak;
}

TEST(JsonParse, WithheldErrorsGiveTheKindAndPlaceButNoContent) {
  struct Case {
    std::string text;
    std::string quoted;
    std::string withheld;
  };
  // Each case pairs the default message, which quotes the offending value or input, with the
  // withheld message, which keeps the kind of error and its place but drops the content.
  const std::vector<Case> cases{
      {R"({"version":"hunter2"})", "version: invalid type: string \"hunter2\", expected u16",
       "version: invalid type: string, expected u16"},
      {R"({"version":70000})", "version: invalid value: integer `70000`, expected u16",
       "version: invalid value: integer, expected u16"},
      {R"({"version":true})", "version: invalid type: boolean `true`, expected u16",
       "version: invalid type: boolean, expected u16"},
      {R"({"version":1,"items":[{"id":"a","color":"hunter2"}]})",
       "items[0].color: unknown variant `hunter2`, expected `red` or `light-blue`",
       "items[0].color: unknown variant, expected `red` or `light-blue`"},
      {R"({"version":hunter2})",
       "parse error at line 1, column 12: syntax error while parsing value - invalid literal; last read: "
       "'\"version\":h'",
       "parse error at line 1, column 12: syntax error while parsing value - invalid literal"},
      {R"({"version":"hunter2)",
       "parse error at line 1, column 20: syntax error while parsing value - invalid string: missing closing quote; "
       "last read: '\"hunter2'",
       "parse error at line 1, column 20: syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"version":1e99999})", "number overflow parsing '1e99999'", "number overflow at byte 18"},
      // Nothing of the input in these in the first place.
      {R"({"version":1,})",
       "parse error at line 1, column 14: syntax error while parsing object key - unexpected '}'; expected string "
       "literal",
       "parse error at line 1, column 14: syntax error while parsing object key - unexpected '}'; expected string "
       "literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto quoted = decode_text<Box>(c.text);
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error(), c.quoted);
    // Passing ErrorDetail::withheld switches to the message without content; without it,
    // decode_text quotes the input.
    const auto withheld = decode_text<Box>(c.text, ErrorDetail::withheld);
    ASSERT_FALSE(withheld);
    EXPECT_EQ(withheld.error(), c.withheld);
  }
}

TEST(JsonParse, SyntaxErrorsAreReportedWithoutLibraryPrefix) {
  for (const char* text : {"", "{", "{\"a\":1,}", "[1] x", "{'a':1}", "nul"}) {
    auto doc = parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().starts_with("parse error at line 1")) << doc.error();
  }
}

TEST(JsonWrite, PrettyAndCompactForms) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array();
  j["c"] = Json::object();
  j["d"] = "caf\xC3\xA9\n\x1f\x7f";
  // Keys keep insertion order, so b is written before a.
  EXPECT_EQ(to_compact(j), "{\"b\":1,\"a\":[],\"c\":{},\"d\":\"caf\xC3\xA9\\n\\u001f\x7f\"}");
  EXPECT_EQ(to_pretty(j), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": \"caf\xC3\xA9\\n\\u001f\x7f\"\n}");
  // Invalid UTF-8 never makes writing fail.
  EXPECT_EQ(to_compact(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
