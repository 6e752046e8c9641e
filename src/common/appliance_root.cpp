/*
 * Turns an operator-given directory into an ApplianceRoot and places fixed device paths under it.
 * `open` makes the directory absolute, normalizes it and drops a trailing slash, then requires an
 * existing directory. `path` joins each device path beneath it.
 */
#include "common/appliance_root.hpp"

namespace tovi::common {

namespace fs = std::filesystem;

std::expected<ApplianceRoot, std::error_code> ApplianceRoot::open(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) return std::unexpected(ec);
  // Removes "." and ".." lexically, without touching the disk: "/srv/sim/./x/.." becomes
  // "/srv/sim/".
  absolute = absolute.lexically_normal();
  // "/a/b/" names the same directory as "/a/b".
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
  // A path that does not exist is reported by fs::status as not found rather than as an error, so
  // it fails below as not_a_directory.
  const fs::file_status status = fs::status(absolute, ec);
  if (ec) return std::unexpected(ec);
  if (!fs::is_directory(status)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return ApplianceRoot(std::move(absolute));
}

fs::path ApplianceRoot::path(const fs::path& device_path) const {
  if (is_system()) return device_path;
  // relative_path drops the leading "/"; joining an absolute path would replace `dir_` instead.
  // Example: "/etc/hostname" under "/srv/sim" gives "/srv/sim/etc/hostname".
  return dir_ / device_path.relative_path();
}

}  // namespace tovi::common
