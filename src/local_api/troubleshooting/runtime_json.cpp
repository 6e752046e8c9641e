/*
 * Lenient readers for the runtime JSON files. read_runtime_json_file turns each failure into a
 * note built from the caller's RuntimeFileNotes. The member helpers return an empty optional or an
 * empty list for any missing or mistyped value, and the troubleshooting summaries are built on top
 * of them.
 */
#include "local_api/troubleshooting/runtime_json.hpp"

#include "common/json_files.hpp"
#include "common/utf8.hpp"

namespace tovi::api {

using json::Json;

// Checks run in this order: read error, file not written, invalid UTF-8, parse error. `present` is
// set true on the read error and on every later step, so only a file that was never written
// reports false.
RuntimeJsonFile read_runtime_json_file(const std::filesystem::path& path, const RuntimeFileNotes& notes) {
  RuntimeJsonFile file;
  auto text = common::read_optional_file(path);
  if (!text) {
    file.present = true;
    file.note = std::string(notes.unable_to_read_prefix) + text.error().text;
    return file;
  }
  if (!*text) {
    file.note = std::string(notes.not_written);
    return file;
  }
  file.present = true;
  // Encoding is checked before parsing. Bad UTF-8 is reported under the unable-to-read prefix, not
  // the JSON one.
  if (!common::is_valid_utf8(**text)) {
    file.note = std::string(notes.unable_to_read_prefix) + "stream did not contain valid UTF-8";
    return file;
  }
  auto doc = json::parse(**text);
  if (!doc) {
    file.note = std::string(notes.not_valid_json_prefix) + doc.error();
    return file;
  }
  file.value = std::move(doc->root);
  return file;
}

const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// 7 stored as a signed integer is accepted. -5 is not unsigned and fails the `>= 0` test, so it
// reads as absent. A fractional number such as 1.5 passes neither test.
std::optional<std::uint64_t> as_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> text_member(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  if (m == nullptr) return std::nullopt;
  return as_unsigned(*m);
}

std::optional<bool> bool_member(const Json& value, std::string_view key) {
  const Json* m = find_member(value, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::vector<std::string> text_list_member(const Json& value, std::string_view key) {
  std::vector<std::string> out;
  const Json* m = find_member(value, key);
  if (m == nullptr || !m->is_array()) return out;
  for (const auto& item : *m) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Converted to valid UTF-8 so that it can be placed in the JSON summaries.
std::string path_text(const std::filesystem::path& path) { return common::to_valid_utf8(path.native()); }

}  // namespace tovi::api
