#pragma once

// Forgiving reading of the JSON files the appliance's daemon keeps in the
// runtime directory. These files belong to another service and may be absent,
// half-migrated or broken; the troubleshooting views must still answer, so
// nothing here fails: problems become notes and odd values read as absent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tovi::api {

// What to say about one file when it cannot be used. The last two are
// followed by the I/O error's or the parser's own text.
struct RuntimeFileNotes {
  std::string_view not_written;
  std::string_view unable_to_read_prefix;
  std::string_view not_valid_json_prefix;
};

struct RuntimeJsonFile {
  // False only when the file's metadata cannot be read.
  bool present = false;
  // The parsed content; absent exactly when `note` says why.
  std::optional<json::Json> value;
  std::optional<std::string> note;
};

RuntimeJsonFile read_runtime_json_file(const std::filesystem::path& path, const RuntimeFileNotes& notes);

// The member `key` of `value`; nothing when `value` is not an object or lacks it.
const json::Json* find_member(const json::Json& value, std::string_view key);

// Typed members; a member of another type reads as absent. "Unsigned" means a
// non-negative integer: negative and fractional numbers do not count.
std::optional<std::string> text_member(const json::Json& value, std::string_view key);
std::optional<std::uint64_t> unsigned_member(const json::Json& value, std::string_view key);
std::optional<bool> bool_member(const json::Json& value, std::string_view key);
// The text elements of an array member, in order; other elements are skipped.
std::vector<std::string> text_list_member(const json::Json& value, std::string_view key);

std::optional<std::uint64_t> as_unsigned(const json::Json& value);

// Summaries of the last `most` elements of `array`, the last one first: the
// files keep their records oldest first, the views show the newest first.
template <class Summary>
auto newest_first(const json::Json& array, std::size_t most, Summary summary) {
  std::vector<decltype(summary(array.back()))> out;
  const std::size_t shown = std::min(most, array.size());
  out.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) out.push_back(summary(array[array.size() - 1 - i]));
  return out;
}

// A path for display in a summary.
std::string path_text(const std::filesystem::path& path);

}  // namespace tovi::api
