/*
 * Checks how the runtime tree is opened to a group so that the CLI wrapper can read it. The group
 * name comes from TOVI_HERMES_CLI_GROUP, trimmed, and must exist. refresh_runtime_cli_access sets
 * the group and modes of a fixed set of targets (the runtime dirs, the binary and .env), and
 * runtime_cli_access_matches checks that same set without changing it.
 * ensure_runtime_cli_access_stable repeats refresh-and-check rounds with an injected pause until
 * enough rounds in a row match. The CliAccess fixture builds a private tree in a temp dir before
 * each test.
 */
#include "provisioner/runtime/cli_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "provisioner/file_writers.hpp"
#include "runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(CliGroup, LooksNamesUpInTheGroupDatabase) {
  // A missing group is not an error: the lookup succeeds with nullopt, and the error channel is
  // kept for failures.
  EXPECT_EQ(lookup_group_id("root").value(), std::optional<gid_t>(0));
  EXPECT_EQ(lookup_group_id("tovi-no-such-group-x7").value(), std::nullopt);
  EXPECT_EQ(lookup_group_name(0).value(), std::optional<std::string>("root"));

  // The view spans five bytes including an embedded NUL, which is rejected before any lookup.
  auto nul = lookup_group_id(std::string_view("adm\0x", 5));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().display(), "I/O error: group name contains NUL");
}

TEST(CliGroup, ConfiguredGroupMustExist) {
  const std::string name = testing::usable_group_name();
  ASSERT_FALSE(name.empty());
  {
    // The configured name is trimmed of spaces and tabs before it is looked up.
    ScopedEnv env("TOVI_HERMES_CLI_GROUP", "  " + name + "\t");
    EXPECT_EQ(resolve_cli_access_group_id().value(), lookup_group_id(name).value());
  }
  {
    ScopedEnv env("TOVI_HERMES_CLI_GROUP", "tovi-no-such-group-x7");
    // An unknown configured name is an error, unlike a missing unconfigured default.
    auto unknown = resolve_cli_access_group_id();
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(),
              ProvisionerError::message("Configured Hermes CLI group 'tovi-no-such-group-x7' from "
                                        "TOVI_HERMES_CLI_GROUP does not exist on this device."));
  }
}

TEST(CliGroup, WithoutConfigurationTheMissingDefaultGroupIsNoGroup) {
  // Skips on devices where the default group exists. Empty and whitespace-only values count as
  // unset, and the missing default group then means no group rather than an error.
  TOVI_SKIP_IF_DEFAULT_CLI_GROUP_EXISTS();
  for (const char* unset : {"", "   "}) {
    ScopedEnv env("TOVI_HERMES_CLI_GROUP", std::string(unset));
    EXPECT_EQ(resolve_cli_access_group_id().value(), std::nullopt);
  }
}

TEST(CliGroup, GroupOwnershipErrors) {
  test::TempDir dir;
  // A three-byte path with an embedded NUL is rejected with its own message; a missing path gives
  // an Io error.
  auto nul = set_group_ownership(std::string("a\0b", 3), 0);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().display(), "I/O error: path contains NUL");
  auto missing = set_group_ownership(dir / "missing", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProvisionerError::Kind::Io);
}

// A runtime tree as the installer leaves it: binary in .local/bin, no
// hermes-agent, an .env that Hermes wrote with mode 0600.
class CliAccess : public ::testing::Test {
 protected:
  // Creates each runtime directory and gives it private permissions, which leave it at 0750 as the
  // no-group stabilising test later observes. The secrets directory is made too, so tests can show
  // it is left alone.
  void SetUp() override {
    for (const auto& d : {paths.runtime_root_dir, paths.runtime_config_dir, paths.runtime_data_dir,
                          paths.runtime_logs_dir, paths.runtime_secrets_dir, paths.runtime_local_bin_dir()}) {
      fs::create_directories(d);
      ASSERT_TRUE(apply_private_permissions(d).has_value());
    }
    // Binary 0755, .env 0600 and install context 0640 are the starting modes the tests compare
    // against.
    test::write_file(binary, "#!/bin/sh\n");
    fs::permissions(binary, fs::perms(0755));
    test::write_file(paths.runtime_env_path(), "KEY=value\n");
    fs::permissions(paths.runtime_env_path(), fs::perms(0600));
    test::write_file(paths.install_context_path, "{}");
    fs::permissions(paths.install_context_path, fs::perms(0640));
  }

  // The targets a refresh must set to 0750 and the group. .env is checked apart because it goes to
  // 0640, and the secrets directory is not among them.
  std::vector<fs::path> existing_targets() const {
    return {paths.runtime_root_dir, paths.runtime_config_dir, paths.runtime_data_dir, paths.runtime_logs_dir,
            paths.runtime_local_bin_dir(), binary};
  }

  test::TempDir dir;
  ProvisionerPaths paths = ProvisionerPaths::for_phase3_dir(dir / "setup" / "phase3");
  fs::path binary = paths.runtime_local_bin_dir() / "hermes";
  // Both .value() calls below throw if the lookup fails or finds no group, so the fixture needs an
  // existing usable group.
  std::string group = testing::usable_group_name();
  gid_t gid = lookup_group_id(group).value().value();
};

TEST_F(CliAccess, GroupGetsTheTreeAndTheEnvFile) {
  ScopedEnv env("TOVI_HERMES_CLI_GROUP", group);
  // Recorded before the refresh to show the secrets directory's group does not change.
  const gid_t secrets_group = testing::group_of(paths.runtime_secrets_dir);
  ASSERT_TRUE(refresh_runtime_cli_access(paths, binary).has_value());

  for (const auto& target : existing_targets()) {
    EXPECT_EQ(test::file_mode(target), 0750u) << target;
    EXPECT_EQ(testing::group_of(target), gid) << target;
  }
  EXPECT_EQ(test::file_mode(paths.runtime_env_path()), 0640u);
  EXPECT_EQ(testing::group_of(paths.runtime_env_path()), gid);
  // Only the named targets: the secrets directory and the files in config keep theirs.
  EXPECT_EQ(testing::group_of(paths.runtime_secrets_dir), secrets_group);
  EXPECT_EQ(test::file_mode(paths.install_context_path), 0640u);
  EXPECT_FALSE(fs::exists(paths.runtime_root_dir / "hermes-agent"));
  // Right after a refresh, the check agrees with it.
  EXPECT_EQ(runtime_cli_access_matches(paths, gid, binary), true);
}

TEST_F(CliAccess, WithoutAGroupTheTreeOpensButEnvKeepsItsMode) {
  TOVI_SKIP_IF_DEFAULT_CLI_GROUP_EXISTS();
  // nullopt unsets the variable, and the skip ensures the default group is missing, so there is no
  // group. The tree opens to 0755, while .env keeps 0600 and the secrets directory 0750.
  ScopedEnv env("TOVI_HERMES_CLI_GROUP", std::nullopt);
  ASSERT_TRUE(refresh_runtime_cli_access(paths, binary).has_value());
  for (const auto& target : existing_targets()) EXPECT_EQ(test::file_mode(target), 0755u) << target;
  EXPECT_EQ(test::file_mode(paths.runtime_env_path()), 0600u);
  EXPECT_EQ(test::file_mode(paths.runtime_secrets_dir), 0750u);
}

TEST_F(CliAccess, UnknownConfiguredGroupChangesNothing) {
  ScopedEnv env("TOVI_HERMES_CLI_GROUP", "tovi-no-such-group-x7");
  // The group is resolved before any change, so the failure leaves the binary and .env modes
  // untouched.
  auto result = refresh_runtime_cli_access(paths, binary);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ProvisionerError::Kind::Message);
  EXPECT_EQ(test::file_mode(binary), 0755u);
  EXPECT_EQ(test::file_mode(paths.runtime_env_path()), 0600u);
}

TEST_F(CliAccess, MatchesOnlyTheExactGroupAndModes) {
  // The process's own effective group: the fixture's files were created by this process and carry
  // it, so only the modes decide the first result.
  const gid_t own = ::getegid();
  // A fresh tree (no .env, no hermes-agent) created by this process already holds for its group.
  fs::remove(paths.runtime_env_path());
  fs::permissions(binary, fs::perms(0750));
  EXPECT_EQ(runtime_cli_access_matches(paths, own, binary), true);
  EXPECT_EQ(runtime_cli_access_matches(paths, own + 1, binary), false);

  test::write_file(paths.runtime_env_path(), "");
  fs::permissions(paths.runtime_env_path(), fs::perms(0644));
  // .env, when present, must be exactly 0640; 0644 fails.
  EXPECT_EQ(runtime_cli_access_matches(paths, own, binary), false);
  fs::permissions(paths.runtime_env_path(), fs::perms(0640));
  EXPECT_EQ(runtime_cli_access_matches(paths, own, binary), true);

  // A single directory at 0755 is enough to fail.
  fs::permissions(paths.runtime_logs_dir, fs::perms(0755));
  EXPECT_EQ(runtime_cli_access_matches(paths, own, binary), false);
}

TEST_F(CliAccess, TargetsThatCannotBeLookedUpCountAsMissing) {
  ScopedEnv env("TOVI_HERMES_CLI_GROUP", group);
  const fs::path agent = paths.runtime_root_dir / "hermes-agent";
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
  };
  const Case cases[] = {
      {"install directory links to itself", agent, agent},
      {"install directory links nowhere", agent, dir / "gone"},
      {"binary links to itself", binary, binary},
      {".env links to itself", paths.runtime_env_path(), paths.runtime_env_path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status does not follow the link, so an existing file or link is seen and set aside,
    // then put back after the case.
    const bool replaces_file = fs::exists(fs::symlink_status(c.link));
    if (replaces_file) fs::rename(c.link, dir / "saved");
    fs::create_symlink(c.target, c.link);
    // A link loop or a dangling link counts as a missing target: the refresh succeeds and the
    // check still passes.
    ASSERT_TRUE(refresh_runtime_cli_access(paths, binary).has_value());
    EXPECT_EQ(runtime_cli_access_matches(paths, gid, binary), true);
    fs::remove(c.link);
    if (replaces_file) fs::rename(dir / "saved", c.link);
  }
}

// Root passes every permission check, so it looks through another user's eyes.
class Unprivileged {
 public:
  // Drops the effective user id to 65534 only when running as root; runs that are not root already
  // face permission checks.
  Unprivileged() : was_root_(::geteuid() == 0) { dropped_ = was_root_ && ::seteuid(65534) == 0; }
  // The rest of the run needs root back.
  ~Unprivileged() {
    if (dropped_ && ::seteuid(0) != 0) std::abort();
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;
  // False only when running as root and the drop failed, which makes the test skip.
  bool usable() const { return !was_root_ || dropped_; }

 private:
  bool was_root_;
  bool dropped_ = false;
};

TEST_F(CliAccess, TargetsThatExistButCannotBeReadAreErrors) {
  const fs::path above = paths.runtime_root_dir.parent_path();
  // No permissions on the runtime root's parent, so an unprivileged user cannot look up anything
  // beneath it.
  fs::permissions(above, fs::perms::none);
  std::expected<bool, ProvisionerError> matches;
  {
    Unprivileged other_user;
    if (!other_user.usable()) GTEST_SKIP() << "cannot drop root privileges";
    // Checked inside the scope so root comes back before the parent's mode is restored for
    // cleanup.
    matches = runtime_cli_access_matches(paths, gid, binary);
  }
  fs::permissions(above, fs::perms(0750));
  ASSERT_FALSE(matches.has_value());
  // A target that exists but cannot be looked up is an error carrying the OS error text, not a
  // missing target.
  EXPECT_EQ(matches.error().display(), "I/O error: Permission denied (os error 13)");
}

TEST_F(CliAccess, StabilisesOnThreeMatchingRoundsInARow) {
  ScopedEnv env("TOVI_HERMES_CLI_GROUP", group);
  const fs::path env_file = paths.runtime_env_path();
  // An .env that is a directory is never given the rule, so rounds fail to
  // match while it is one; each case turns it into one or back between rounds.
  auto make_env_dir = [&] {
    fs::remove(env_file);
    fs::create_directory(env_file);
    fs::permissions(env_file, fs::perms(0700));
  };
  auto make_env_file = [&] {
    fs::remove(env_file);
    test::write_file(env_file, "");
  };
  // The final check does not refresh: only a missing .env can match then.
  auto remove_env = [&] { fs::remove(env_file); };
  struct Case {
    const char* name;
    bool env_dir_at_start;
    std::map<int, std::function<void()>> after_pause;
    bool succeeds;
    std::size_t pauses;
  };
  // Pauses sit between rounds, each 250 ms. 'holds at once' has three matching rounds and two
  // pauses. In the second case rounds 1 and 2 match, .env becomes a directory after pause 2 so
  // round 3 fails, and it is a file again after pause 3, so rounds 4 to 6 match after five pauses.
  // With .env a directory throughout, no round matches and the function gives up after twelve
  // pauses. Removing .env after the twelfth pause lets the final check pass.
  const Case cases[] = {
      {"holds at once", false, {}, true, 2},
      {"matches, matches, no match, then three", false, {{2, make_env_dir}, {3, make_env_file}}, true, 5},
      {"never", true, {}, false, 12},
      {"only at the final check", true, {{12, remove_env}}, true, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.env_dir_at_start ? make_env_dir() : make_env_file();
    std::vector<std::chrono::milliseconds> pauses;
    // The pause is injected, so nothing sleeps. Each call records its length and runs the case's
    // action keyed by the 1-based pause count.
    auto result = ensure_runtime_cli_access_stable(paths, binary, [&](std::chrono::milliseconds d) {
      pauses.push_back(d);
      if (auto it = c.after_pause.find(static_cast<int>(pauses.size())); it != c.after_pause.end()) it->second();
    });
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(result.error().display(),
                "Managed Hermes runtime CLI access did not stabilize after gateway startup; the tovi shell "
                "wrapper may not be able to read HERMES_HOME/.env.");
    }
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.pauses, std::chrono::milliseconds(250)));
  }
}

TEST_F(CliAccess, StabilisingWithoutAGroupDoesNothing) {
  TOVI_SKIP_IF_DEFAULT_CLI_GROUP_EXISTS();
  ScopedEnv env("TOVI_HERMES_CLI_GROUP", std::nullopt);
  int pauses = 0;
  // Without a group it returns at once, with no pause and no mode change: the binary stays 0755
  // and the root stays 0750.
  ASSERT_TRUE(ensure_runtime_cli_access_stable(paths, binary, [&](auto) { ++pauses; }).has_value());
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(test::file_mode(binary), 0755u);
  EXPECT_EQ(test::file_mode(paths.runtime_root_dir), 0750u);
}

}  // namespace
}  // namespace tovi::provisioner
