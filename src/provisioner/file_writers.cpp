/*
 * Writes files through common::replace_file, using a sibling temporary path, and applies the
 * private permission modes. save_json first prepares the parent directory with mode 0750, then
 * writes pretty JSON with mode 0640. write_text_file_atomically does not prepare the parent and
 * uses the caller's mode instead.
 */
#include "provisioner/file_writers.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/json_files.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

std::expected<void, ProvisionerError> apply_private_permissions(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so the mode is chosen by what the path resolves to.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ProvisionerError::io_errno(errno));
  const fs::perms mode = S_ISDIR(st.st_mode) ? kPrivateDirMode : kPrivateFileMode;
  // errno is read straight after the failing call, before another call can overwrite it.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(ProvisionerError::io_errno(errno));
  }
  return {};
}

std::expected<void, ProvisionerError> prepare_private_parent(const fs::path& path) {
  // A bare name such as "x.json" has no parent path, so no directory is created and no permissions
  // are changed.
  if (!path.has_parent_path()) return {};
  const fs::path parent = path.parent_path();
  std::error_code ec;
  // An existing directory is not an error here. Its permissions are still narrowed to 0750 in the
  // next step.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ProvisionerError::io(ec));
  return apply_private_permissions(parent);
}

std::expected<void, ProvisionerError> save_json(const fs::path& path, const json::Json& value) {
  // The parent must exist before the temporary file can be written next to the target.
  if (auto ok = prepare_private_parent(path); !ok) return ok;
  const std::string text = json::to_pretty(value);
  auto written = common::replace_file(path, common::json_temp_path(path), text, kPrivateFileMode);
  if (!written) return std::unexpected(ProvisionerError::from_storage(written.error()));
  return {};
}

fs::path text_temp_path(const fs::path& path) {
  // Appending covers all three cases: a name with an extension keeps it in
  // front of ".tmp", and a name without one (dot-files included) gets ".tmp".
  fs::path temp = path;
  // += appends to the name itself rather than adding a path element, so no separator is inserted.
  temp += ".tmp";
  return temp;
}

std::expected<void, ProvisionerError> write_text_file_atomically(const fs::path& path,
                                                                 std::string_view contents,
                                                                 fs::perms mode) {
  auto written = common::replace_file(path, text_temp_path(path), contents, mode);
  if (!written) return std::unexpected(ProvisionerError::from_storage(written.error()));
  return {};
}

}  // namespace tovi::provisioner
