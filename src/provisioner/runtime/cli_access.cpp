/*
 * Gives one Unix group read access to the runtime tree that the shell CLI uses, or opens the tree
 * to everyone when no group is found. The group comes from the configured environment variable or
 * the default name via the reentrant group-database calls, which share a growing buffer helper.
 * `refresh_runtime_cli_access` applies ownership and modes to each existing target and to .env,
 * and `runtime_cli_access_matches` checks the same rule. `ensure_runtime_cli_access_stable`
 * alternates these two calls with pauses until the rule holds for several rounds in a row, because
 * a freshly started gateway is still working in the tree.
 */
#include "provisioner/runtime/cli_access.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "provisioner/config.hpp"
#include "provisioner/runtime/runtime.hpp"

namespace tovi::provisioner {

namespace fs = std::filesystem;

namespace {

// Owner full, group read and traverse, others nothing; the binary gets it too, so group members
// can also execute it.
constexpr mode_t kGroupTargetMode = 0750;
// Fallback without a group: everyone may read and traverse the targets.
constexpr mode_t kOpenTargetMode = 0755;
// Owner read and write, group read only; .env gets this only when a group exists.
constexpr mode_t kEnvFileMode = 0640;
// Three consecutive matching rounds out of at most twelve; with a 250 ms pause after each round,
// that is up to 3 s of pauses before the final check.
constexpr int kStableRoundsNeeded = 3;
constexpr int kMaxRounds = 12;

// Carries a fixed message instead of an errno; used for names and paths that contain NUL.
ProvisionerError invalid_input(std::string text) { return {ProvisionerError::Kind::Io, std::move(text)}; }

// Codes the group calls use for "no such group" besides a null result.
bool means_not_found(int rc) { return rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM; }

// Calls `lookup(group, buffer, size, result)` with a growing buffer.
template <class Lookup>
std::expected<std::optional<group>, int> with_group_buffer(Lookup lookup, std::vector<char>& buffer) {
  // sysconf returns -1 when the system gives no size hint, so 1024 bytes is used instead.
  const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  buffer.resize(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  while (true) {
    group entry{};
    group* result = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &result);
    // ERANGE means the buffer was too small: 1024 grows to 2048, then 4096, and so on. Once the
    // size reaches 16 MiB, ERANGE is no longer retried and is returned as an error.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // The copied entry's gr_name and gr_mem still point into `buffer`, which is why the caller
    // owns the buffer and must keep it alive while reading them.
    if (rc == 0) return result == nullptr ? std::nullopt : std::optional<group>(entry);
    if (means_not_found(rc)) return std::nullopt;
    return std::unexpected(rc);
  }
}

// chmod follows symbolic links, so a link target gets the mode, not the link.
std::expected<void, ProvisionerError> set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(ProvisionerError::io_errno(errno));
  return {};
}

// Lookups that show the path is not there to check: nothing at the name, a
// file where a directory was needed, or links that lead nowhere or in a circle.
// Anything else (permission denied, ...) is a real error.
bool is_missing(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// True when the path is missing or has the group and permission bits.
std::expected<bool, ProvisionerError> holds(const fs::path& path, gid_t gid, mode_t mode) {
  struct stat st {};
  // A target that is missing counts as holding the rule, so optional paths never fail the check.
  if (::stat(path.c_str(), &st) != 0) {
    if (is_missing(errno)) return true;
    return std::unexpected(ProvisionerError::io_errno(errno));
  }
  // Only the 0777 bits are compared: setuid, setgid and sticky bits are ignored, and the owner is
  // not checked.
  return st.st_gid == gid && (st.st_mode & 0777) == mode;
}

}  // namespace

std::expected<std::optional<gid_t>, ProvisionerError> lookup_group_id(std::string_view name) {
  // c_str would cut the name at the first NUL and look up a different group, so such names are
  // rejected first.
  if (common::has_nul(name)) return std::unexpected(invalid_input("group name contains NUL"));
  const std::string owned(name);
  std::vector<char> buffer;
  auto found = with_group_buffer(
      [&](group* entry, char* buf, std::size_t size, group** result) {
        return ::getgrnam_r(owned.c_str(), entry, buf, size, result);
      },
      buffer);
  // Any group-call code not treated as "not found" becomes an Io error from that errno value.
  if (!found) return std::unexpected(ProvisionerError::io_errno(found.error()));
  if (!*found) return std::optional<gid_t>{};
  return std::optional<gid_t>((*found)->gr_gid);
}

std::expected<std::optional<std::string>, ProvisionerError> lookup_group_name(gid_t gid) {
  std::vector<char> buffer;
  auto found = with_group_buffer(
      [&](group* entry, char* buf, std::size_t size, group** result) {
        return ::getgrgid_r(gid, entry, buf, size, result);
      },
      buffer);
  if (!found) return std::unexpected(ProvisionerError::io_errno(found.error()));
  if (!*found) return std::optional<std::string>{};
  // gr_name is copied into the string here, before `buffer` goes out of scope.
  return std::optional<std::string>((*found)->gr_name);
}

std::expected<std::optional<gid_t>, ProvisionerError> resolve_cli_access_group_id() {
  // A configured group must exist; only the default group may be absent.
  if (auto configured = non_empty_env_var(kCliGroupVariable)) {
    auto gid = lookup_group_id(*configured);
    if (!gid) return gid;
    if (!*gid) {
      return std::unexpected(ProvisionerError::message(
          fmt::format("Configured Hermes CLI group '{}' from {} does not exist on this device.", *configured,
                      kCliGroupVariable)));
    }
    return gid;
  }
  // An absent default group yields nothing, which callers treat as "no group".
  return lookup_group_id(kDefaultCliGroup);
}

std::expected<void, ProvisionerError> set_group_ownership(const fs::path& path, gid_t gid) {
  if (common::has_nul(path.native())) return std::unexpected(invalid_input("path contains NUL"));
  // An owner of -1 leaves the owner unchanged, so only the group changes.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return std::unexpected(ProvisionerError::io_errno(errno));
  }
  return {};
}

std::vector<fs::path> runtime_cli_access_targets(const ProvisionerPaths& paths, const fs::path& binary) {
  const fs::path install = runtime_install_dir(paths);
  return {
      paths.runtime_root_dir,
      paths.runtime_config_dir,
      paths.runtime_data_dir,
      paths.runtime_logs_dir,
      paths.runtime_root_dir,
      paths.runtime_local_bin_dir(),
      install,
      install / "venv",
      install / "venv" / "bin",
      binary,
  };
}

std::expected<void, ProvisionerError> refresh_runtime_cli_access(const ProvisionerPaths& paths,
                                                                 const fs::path& binary) {
  auto gid = resolve_cli_access_group_id();
  if (!gid) return std::unexpected(std::move(gid.error()));

  for (const auto& target : runtime_cli_access_targets(paths, binary)) {
    struct stat st {};
    // Any stat failure skips the target, not only a missing one.
    if (::stat(target.c_str(), &st) != 0) continue;
    if (*gid) {
      if (auto ok = set_group_ownership(target, **gid); !ok) return ok;
      if (auto ok = set_mode(target, kGroupTargetMode); !ok) return ok;
    } else {
      if (auto ok = set_mode(target, kOpenTargetMode); !ok) return ok;
    }
  }

  // Without a group .env keeps its mode: opening it to everyone would expose its secrets.
  if (!*gid) return {};
  const fs::path env = paths.runtime_env_path();
  struct stat st {};
  // A missing .env, or one that is not a regular file after following links, is left alone without
  // error.
  if (::stat(env.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (auto ok = set_group_ownership(env, **gid); !ok) return ok;
  return set_mode(env, kEnvFileMode);
}

std::expected<bool, ProvisionerError> runtime_cli_access_matches(const ProvisionerPaths& paths, gid_t gid,
                                                                 const fs::path& binary) {
  for (const auto& target : runtime_cli_access_targets(paths, binary)) {
    auto ok = holds(target, gid, kGroupTargetMode);
    // Stops at the first mismatch or error.
    if (!ok || !*ok) return ok;
  }
  // Unlike the refresh, this check does not require .env to be a regular file.
  return holds(paths.runtime_env_path(), gid, kEnvFileMode);
}

std::expected<void, ProvisionerError> ensure_runtime_cli_access_stable(const ProvisionerPaths& paths,
                                                                       const fs::path& binary,
                                                                       const Pause& pause) {
  auto gid = resolve_cli_access_group_id();
  if (!gid) return std::unexpected(std::move(gid.error()));
  if (!*gid) return {};

  // Counts consecutive matching rounds, and a mismatch resets it. For match, match, miss, match,
  // match, match, the function returns during the sixth round.
  int in_a_row = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    if (auto ok = refresh_runtime_cli_access(paths, binary); !ok) return ok;
    auto matches = runtime_cli_access_matches(paths, **gid, binary);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (*matches) {
      if (++in_a_row == kStableRoundsNeeded) return {};
    } else {
      in_a_row = 0;
    }
    // Success returns before the pause, so a pause follows only a round that has not yet reached
    // three matches.
    pause(kCliAccessRoundPause);
  }

  // No refresh here: this passes only if the tree already matched after the last pause.
  auto matches = runtime_cli_access_matches(paths, **gid, binary);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (*matches) return {};
  return std::unexpected(ProvisionerError::message(
      "Managed Hermes runtime CLI access did not stabilize after gateway startup; the tovi shell wrapper "
      "may not be able to read HERMES_HOME/.env."));
}

}  // namespace tovi::provisioner
