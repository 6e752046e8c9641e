#include "provisioner/tree_copy.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

namespace {

std::unexpected<ProvisionerError> io(const std::error_code& ec) { return std::unexpected(ProvisionerError::io(ec)); }

}  // namespace

std::expected<void, ProvisionerError> copy_directory_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::file_status source_status = fs::status(source, ec);
  if (ec) return io(ec);
  fs::create_directories(destination, ec);
  if (ec) return io(ec);
  fs::permissions(destination, source_status.permissions() & fs::perms::mask, ec);
  if (ec) return io(ec);

  fs::directory_iterator it(source, ec);
  if (ec) return io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    // The link itself decides: a link to a directory is copied as a link, so
    // links never lead the copy out of the tree or round in a cycle.
    const fs::file_status own = fs::symlink_status(from, ec);
    if (ec) return io(ec);
    if (fs::is_symlink(own)) {
      const fs::path target = fs::read_symlink(from, ec);
      if (ec) return io(ec);
      fs::create_symlink(target, to, ec);
      if (ec) return io(ec);
    } else if (fs::is_directory(own)) {
      if (auto copied = copy_directory_tree(from, to); !copied) return copied;
    } else {
      // Only regular files have bytes to copy; sockets and pipes fail here
      // instead of blocking the copy.
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return io(ec);
      fs::permissions(to, own.permissions() & fs::perms::mask, ec);
      if (ec) return io(ec);
    }
  }
  if (ec) return io(ec);
  return {};
}

}  // namespace tovi::provisioner
