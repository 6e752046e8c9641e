/*
 * Reads and durably replaces small files through raw POSIX calls, returning StorageError instead
 * of throwing. Every write takes one path: replace_file_impl creates the parent directories,
 * write_flushed_file_impl writes a temporary file, gives it its owner and mode and fsyncs it,
 * rename puts it over the target, and sync_parent_directory fsyncs the directory so the rename
 * itself survives a power cut. save_json_value feeds pretty JSON into that path.
 */
#include "common/json_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.hpp"
#include "common/io_error.hpp"

namespace tovi::common {

namespace fs = std::filesystem;

StorageError StorageError::io(const std::error_code& ec) {
  return {StorageErrorKind::Io, io_error_text(ec)};
}

namespace {

// Reads errno at the moment of the call, so it must run before any other call, such as close, can
// overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

fs::path json_temp_path(const fs::path& path) {
  fs::path temp = path;
  // replace_extension adds the dot itself: "a.json" becomes "a.json.tmp", and "a.b" also becomes
  // "a.json.tmp".
  temp.replace_extension("json.tmp");
  return temp;
}

std::expected<std::optional<std::string>, StorageError> read_optional_file(const fs::path& path) {
  struct stat st {};
  // Any stat failure, not only a missing file, reads as absent; a file that exists but fails to
  // open or read is an error.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StorageError::io(last_error()));
  std::string text;
  // The size only reserves memory; the loop reads until end of file, so a file that grows or
  // shrinks meanwhile is still read whole.
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Captured before close, which may change errno.
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(StorageError::io(ec));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

namespace {

// Closes `fd` and hands back `error`, for the failure paths below.
std::unexpected<StorageError> close_with(int fd, std::error_code error) {
  ::close(fd);
  return std::unexpected(StorageError::io(error));
}

std::expected<void, StorageError> write_flushed_file_impl(const fs::path& path, std::string_view contents,
                                                          fs::perms mode, std::optional<FileOwner> owner) {
  // Created without group or other access so the content is never readable
  // by more than the final mode allows.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(StorageError::io(last_error()));
  if (!write_all(fd, contents)) return close_with(fd, last_error());
  // Ownership is set before fchmod so that the requested mode is applied last.
  if (owner && ::fchown(fd, static_cast<uid_t>(owner->uid), static_cast<gid_t>(owner->gid)) != 0) {
    return close_with(fd, last_error());
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return close_with(fd, last_error());
  // Before any rename: otherwise a power cut can leave the new name on an empty file.
  if (::fsync(fd) != 0) return close_with(fd, last_error());
  // A failing close is reported too, since it can carry a delayed write error; the descriptor is
  // not closed again.
  if (::close(fd) != 0) return std::unexpected(StorageError::io(last_error()));
  return {};
}

std::expected<void, StorageError> replace_file_impl(const fs::path& path, const fs::path& temp,
                                                    std::string_view contents, fs::perms mode,
                                                    std::optional<FileOwner> owner) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(StorageError::io(ec));
  }
  // The write error is passed on unchanged, and the target is untouched until the rename.
  if (auto written = write_flushed_file_impl(temp, contents, mode, owner); !written) return written;
  // Within one file system, rename replaces the target atomically, so readers see either the old
  // content or the new.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(StorageError::io(last_error()));
  }
  return sync_parent_directory(path);
}

}  // namespace

std::expected<void, StorageError> write_flushed_file(const fs::path& path, std::string_view contents,
                                                     fs::perms mode) {
  return write_flushed_file_impl(path, contents, mode, std::nullopt);
}

std::expected<void, StorageError> sync_parent_directory(const fs::path& path) {
  // A bare file name lives in the current directory.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StorageError::io(last_error()));
  // Some file systems cannot flush a directory (EINVAL); they have nothing to flush.
  if (::fsync(fd) != 0 && errno != EINVAL) return close_with(fd, last_error());
  ::close(fd);
  return {};
}

std::expected<void, StorageError> replace_file(const fs::path& path, const fs::path& temp,
                                               std::string_view contents, fs::perms mode) {
  return replace_file_impl(path, temp, contents, mode, std::nullopt);
}

std::expected<void, StorageError> replace_file(const fs::path& path, const fs::path& temp,
                                               std::string_view contents, fs::perms mode, FileOwner owner) {
  return replace_file_impl(path, temp, contents, mode, owner);
}

std::expected<void, StorageError> save_json_value(const fs::path& path, const json::Json& value) {
  // For example, "state/a.json" is written via "state/a.json.tmp" with owner read-write and group
  // read.
  return replace_file(path, json_temp_path(path), json::to_pretty(value), kPrivateFileMode);
}

}  // namespace tovi::common
