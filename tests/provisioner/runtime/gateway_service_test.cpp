/*
 * Tests the systemd unit for the managed Hermes gateway and its activation, using a fake systemctl
 * that records each call and answers per verb, plus a fake Hermes binary. Activation writes the
 * unit file, runs daemon-reload, reset-failed, enable and restart, then polls is-active. Once the
 * unit is active, it runs CLI access rounds when both a runtime binary and a CLI group are
 * present. The fixture's activate() records each requested pause instead of sleeping, so tests can
 * compare the exact wait schedule.
 */
#include "provisioner/runtime/gateway_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "provisioner/runtime/cli_access.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/runtime/runtime.hpp"
#include "runtime_fixture.hpp"
#include "support/fake_hermes.hpp"
#include "support/fake_system_tools.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using Calls = std::vector<std::vector<std::string>>;
using Pauses = std::vector<std::chrono::milliseconds>;
using std::chrono::milliseconds;

constexpr const char* kUnit = "tovi-hermes-gateway.service";

// Rendering with the default config must match the checked-in golden unit byte for byte.
TEST(GatewayUnit, DefaultsMatchTheGoldenText) {
  Provisioner p{ProvisionerPaths::for_phase3_dir("/var/lib/tovi-hermes/setup/phase3"), ProvisionerConfig{}};
  EXPECT_EQ(render_managed_gateway_unit(p),
            test::read_file(fs::path(TOVI_PROVISIONER_GOLDEN_DIR) / "tovi-hermes-gateway.service"));
}

class GatewayService : public ::testing::Test {
 protected:
  // Creates the runtime directories with private permissions first; an assertion failure here ends
  // the test before its body runs.
  void SetUp() override {
    for (const auto& d : {p.paths.runtime_root_dir, p.paths.runtime_config_dir, p.paths.runtime_data_dir,
                          p.paths.runtime_logs_dir}) {
      fs::create_directories(d);
      ASSERT_TRUE(apply_private_permissions(d).has_value());
    }
  }

  // Puts a copy of the fake Hermes program where activation looks for the runtime binary; without
  // it the CLI access rounds are skipped.
  fs::path install_binary() {
    const fs::path binary = p.paths.runtime_local_bin_dir() / "hermes";
    fs::create_directories(binary.parent_path());
    fs::copy_file(hermes.path(), binary);
    return binary;
  }

  OperationResult activate() {
    return activate_managed_gateway(p, [this](milliseconds d) { pauses.push_back(d); });
  }

  test::TempDir dir;
  Provisioner p = testing::provisioner_under(dir.path());
  test::FakeSystemctl systemctl{dir / "fakes"};
  test::FakeHermesBinary hermes{dir / "fakes"};
  Pauses pauses;
};

// Stdout is trimmed and must then equal the exact word, with exit code 0. So '  active  ' passes,
// while 'activating', 'enabled-runtime' and 'active' with exit 3 do not.
TEST_F(GatewayService, StateQueriesNeedExitZeroAndTheExactWord) {
  struct Case {
    const char* verb;
    int exit_code;
    const char* out;
    bool expected;
  };
  const Case cases[] = {
      {"is-active", 0, "active\n", true},   {"is-active", 3, "active", false},
      {"is-active", 0, "activating", false}, {"is-active", 0, "  active  ", true},
      {"is-active", 0, "inactive", false},  {"is-enabled", 0, "enabled\n", true},
      {"is-enabled", 1, "enabled", false},  {"is-enabled", 0, "enabled-runtime", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + std::to_string(c.exit_code) + " '" + c.out + "'");
    systemctl.on(c.verb, c.exit_code, c.out);
    const auto answer = std::string_view(c.verb) == "is-active" ? managed_gateway_service_is_active(p)
                                                                 : managed_gateway_service_is_enabled(p);
    EXPECT_EQ(answer, c.expected);
  }
  // The single argument after the verb is the unit name.
  EXPECT_EQ(systemctl.calls().back(), (std::vector<std::string>{"is-enabled", kUnit}));

  // A systemctl path that cannot run yields an Io error, not a false answer.
  p.config.systemctl_bin = (dir / "nowhere" / "systemctl").string();
  EXPECT_EQ(managed_gateway_service_is_active(p).error().kind, ProvisionerError::Kind::Io);
  EXPECT_EQ(managed_gateway_service_is_enabled(p).error().kind, ProvisionerError::Kind::Io);
}

TEST_F(GatewayService, ActivationWritesTheUnitAndStartsTheGateway) {
  // A usable CLI group, together with the installed binary, turns the CLI access rounds on.
  ScopedEnv group("TOVI_HERMES_CLI_GROUP", testing::usable_group_name());
  const fs::path binary = install_binary();
  // Not in a failed state: reset-failed says so with exit 1, which does not matter.
  systemctl.on("reset-failed", 1, "", "Unit not failed.");
  // Still starting for the first two checks.
  systemctl.program().on_call("is-active", 1, 3, "activating\n").on_call("is-active", 2, 3, "activating\n");

  auto outcome = activate();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(outcome->is_completed());
  EXPECT_EQ(test::read_file(p.config.gateway_service_unit_path), render_managed_gateway_unit(p));
  EXPECT_EQ(test::file_mode(p.config.gateway_service_unit_path), 0644u);
  // reset-failed exiting with 1 does not stop the sequence, and the is-active poll ends at the
  // first 'active' answer, which is the third call.
  EXPECT_EQ(systemctl.calls(), (Calls{{"daemon-reload"},
                                      {"reset-failed", kUnit},
                                      {"enable", kUnit},
                                      {"restart", kUnit},
                                      {"is-active", kUnit},
                                      {"is-active", kUnit},
                                      {"is-active", kUnit}}));
  EXPECT_TRUE(systemctl.is_enabled(kUnit));
  // Two pauses between the three checks, then three matching access rounds with two pauses.
  EXPECT_EQ(pauses, (Pauses{milliseconds(500), milliseconds(500), milliseconds(250), milliseconds(250)}));
  // The access rounds leave the binary at 0750: the owner has full access, the group can read and
  // execute, and others get nothing.
  EXPECT_EQ(test::file_mode(binary), 0750u);
}

// A different inode after the second activation shows the unit file was replaced by a new file
// rather than rewritten in place. Restart also runs again even though the content is unchanged.
TEST_F(GatewayService, EveryActivationRewritesAndRestarts) {
  ASSERT_TRUE(activate().has_value());
  struct stat first {};
  ASSERT_EQ(::stat(p.config.gateway_service_unit_path.c_str(), &first), 0);
  ASSERT_TRUE(activate().has_value());
  struct stat second {};
  ASSERT_EQ(::stat(p.config.gateway_service_unit_path.c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_EQ(systemctl.calls_with("restart").size(), 2u);
}

// is-active never answers active, so polling stops after ten checks. A 500 ms pause follows each
// failed check, the tenth included. The trimmed stdout and stderr of systemctl status --no-pager
// --full end the error message.
TEST_F(GatewayService, UnitThatNeverBecomesActive) {
  systemctl.on("is-active", 0, "activating");
  systemctl.on("status", 3, "* tovi-hermes-gateway.service\n   Active: activating (auto-restart)\n",
               "warning: journal");

  auto outcome = activate();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            ProvisionerError::message("Managed Hermes gateway service 'tovi-hermes-gateway.service' did not report "
                                      "active after restart. stdout: * tovi-hermes-gateway.service\n   Active: "
                                      "activating (auto-restart) stderr: warning: journal"));
  EXPECT_EQ(systemctl.calls_with("is-active").size(), 10u);
  EXPECT_EQ(systemctl.calls_with("status"), (Calls{{"status", "--no-pager", "--full", kUnit}}));
  EXPECT_EQ(pauses, Pauses(10, milliseconds(500)));
}

// Each failing verb gets a fresh fake in its own directory, so its calls are counted alone. The
// error carries the verb, the full command line, the exit code and the trimmed stderr, and no
// is-active poll follows.
TEST_F(GatewayService, FailingSystemctlStopsTheActivation) {
  struct Case {
    const char* verb;
    std::string args;
  };
  const Case cases[] = {
      {"daemon-reload", "daemon-reload"},
      {"enable", std::string("enable ") + kUnit},
      {"restart", std::string("restart ") + kUnit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    test::FakeSystemctl fresh(dir / ("fakes-" + std::string(c.verb)));
    fresh.on(c.verb, 1, "", "Access denied\n");
    p.config.systemctl_bin = fresh.path().string();
    auto outcome = activate();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "systemctl " + std::string(c.verb) +
                                             " for managed Hermes gateway command failed: " + fresh.path().string() +
                                             " " + c.args + " (exit code 1): Access denied");
    EXPECT_TRUE(fresh.calls_with("is-active").empty());
  }

  // A systemctl binary that cannot be found makes activation fail with an Io error.
  p.config.systemctl_bin = (dir / "nowhere" / "systemctl").string();
  auto missing = activate();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProvisionerError::Kind::Io);
  // The unit file was written before systemctl was needed.
  EXPECT_TRUE(fs::exists(p.config.gateway_service_unit_path));
}

TEST_F(GatewayService, CliAccessRoundsOnlyWithABinaryAndAGroup) {
  {
    // No runtime binary: the rounds are skipped, so not even an unknown group matters.
    ScopedEnv group("TOVI_HERMES_CLI_GROUP", "tovi-no-such-group-x7");
    ASSERT_TRUE(activate().has_value());
    EXPECT_TRUE(pauses.empty());
  }
  const fs::path binary = install_binary();
  // Mode 0700 lets the final part show that, without rounds, the binary's mode is left untouched.
  fs::permissions(binary, fs::perms(0700));
  {
    ScopedEnv group("TOVI_HERMES_CLI_GROUP", "tovi-no-such-group-x7");
    // With a binary present, the configured group is looked up, and an unknown group fails the
    // activation.
    auto outcome = activate();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(),
              "Configured Hermes CLI group 'tovi-no-such-group-x7' from TOVI_HERMES_CLI_GROUP does not exist on "
              "this device.");
  }
  TOVI_SKIP_IF_DEFAULT_CLI_GROUP_EXISTS();
  // With the variable unset and the test not skipped, no rounds run: no pauses are recorded and
  // the mode stays 0700.
  ScopedEnv group("TOVI_HERMES_CLI_GROUP", std::nullopt);
  ASSERT_TRUE(activate().has_value());
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(test::file_mode(binary), 0700u);
}

}  // namespace
}  // namespace tovi::provisioner
