#pragma once

// A provisioner whose every system location (runtime tree, CLI wrapper, unit
// file, installer hook, systemctl) lies under a test's temporary directory,
// and helpers for the CLI access group.

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "provisioner/runtime/cli_access.hpp"
#include "provisioner/provisioner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner::testing {

using test::ScopedEnv;

inline Provisioner provisioner_under(const std::filesystem::path& root) {
  Provisioner p{ProvisionerPaths::for_phase3_dir(root / "setup" / "phase3"), ProvisionerConfig{}};
  p.paths.machine_id_path = root / "etc" / "machine-id";
  p.paths.dbus_machine_id_path = root / "var" / "lib" / "dbus" / "machine-id";
  p.config.cli_bin_path = root / "usr" / "local" / "bin" / "hermes";
  p.config.install_hook_path = root / "usr" / "local" / "bin" / "tovi-hermes-agent-install";
  p.config.gateway_service_unit_path = root / "etc" / "systemd" / "system" / "tovi-hermes-gateway.service";
  p.config.systemctl_bin = (root / "fakes" / "systemctl").string();
  return p;
}

// A group this process may hand files to without changing the group
// database: "adm" for root, otherwise the process's own group.
inline std::string usable_group_name() {
  if (::geteuid() == 0) {
    if (auto adm = lookup_group_id("adm"); adm && *adm) return "adm";
  }
  auto own = lookup_group_name(::getegid());
  return own && *own ? **own : std::string();
}

inline gid_t group_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_gid;
}

// The default group only stays out of the way when the machine lacks it.
#define TOVI_SKIP_IF_DEFAULT_CLI_GROUP_EXISTS()                                            \
  do {                                                                                     \
    auto tovi_group = ::tovi::provisioner::lookup_group_id(::tovi::provisioner::kDefaultCliGroup); \
    if (tovi_group && *tovi_group) GTEST_SKIP() << "this machine has a group 'tovi'";      \
  } while (false)

}  // namespace tovi::provisioner::testing
