#pragma once

// Reading and replacing the service's small JSON state files.
//
// A missing file reads as absent; a file that exists but cannot be read or
// decoded is an error. Writes go to a "json.tmp" sibling, get mode 0640, are
// flushed to the storage device and renamed over the target, and the directory
// is flushed after, so readers only ever see whole files, also after a power cut.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/json.hpp"

namespace tovi::common {

enum class StorageErrorKind { Io, Json };

// Error of the generic readers and writers. `text` is the carried error's own
// text (the operating system's message, or the decoder's); callers add prefixes.
struct StorageError {
  StorageErrorKind kind;
  std::string text;

  static StorageError io(const std::error_code& ec);
  static StorageError json(std::string text) { return {StorageErrorKind::Json, std::move(text)}; }
};

inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read;

// The file's extension replaced by "json.tmp" ("a.json" -> "a.json.tmp", "a" -> "a.json.tmp").
std::filesystem::path json_temp_path(const std::filesystem::path& path);

// Whole file as text when its metadata can be read; nothing otherwise.
std::expected<std::optional<std::string>, StorageError> read_optional_file(
    const std::filesystem::path& path);

// Writes `contents` to `path`, created or truncated with `mode`, and flushes it
// to the storage device. Not atomic by itself: meant for temporary files that are
// renamed into place afterwards.
std::expected<void, StorageError> write_flushed_file(const std::filesystem::path& path,
                                                     std::string_view contents,
                                                     std::filesystem::perms mode);

// Flushes the entries of the directory holding `path` (a file created, renamed
// or removed there) to the storage device.
std::expected<void, StorageError> sync_parent_directory(const std::filesystem::path& path);

// Writes `contents` to `temp`, gives it `mode`, flushes it, renames it over
// `path` and flushes the directory. Parent directories of `path` are created first.
std::expected<void, StorageError> replace_file(const std::filesystem::path& path,
                                               const std::filesystem::path& temp,
                                               std::string_view contents,
                                               std::filesystem::perms mode);

// Owner and group a replaced file takes over from the one it replaces.
struct FileOwner {
  unsigned uid = 0;
  unsigned gid = 0;
};

// As above, and the new file gets `owner` before it is renamed into place.
std::expected<void, StorageError> replace_file(const std::filesystem::path& path,
                                               const std::filesystem::path& temp,
                                               std::string_view contents,
                                               std::filesystem::perms mode, FileOwner owner);

// Pretty JSON through the "json.tmp" sibling with mode 0640.
std::expected<void, StorageError> save_json_value(const std::filesystem::path& path,
                                                  const json::Json& value);

// A file that holds secrets is read with `json::ErrorDetail::withheld`, so
// that no error text quotes its content.
template <class T>
std::expected<std::optional<T>, StorageError> load_json(const std::filesystem::path& path,
                                                        json::ErrorDetail detail = json::ErrorDetail::quoted) {
  auto text = read_optional_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<T>{};
  auto record = json::decode_text<T>(**text, detail);
  if (!record) return std::unexpected(StorageError::json(std::move(record.error())));
  return std::optional<T>(std::move(*record));
}

template <class T>
std::expected<void, StorageError> save_json(const std::filesystem::path& path, const T& record) {
  return save_json_value(path, json::Json(record));
}

}  // namespace tovi::common
