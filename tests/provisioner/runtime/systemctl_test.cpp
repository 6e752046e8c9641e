#include "provisioner/runtime/systemctl.hpp"

#include <gtest/gtest.h>

#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

class SystemctlTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::FakeProgram systemctl{dir.path(), "systemctl"};
  std::string bin = systemctl.path().string();
};

TEST_F(SystemctlTest, RequiredCommandSucceedsOnZero) {
  EXPECT_TRUE(run_systemctl_command(bin, {"daemon-reload"}, "systemctl daemon-reload").has_value());
  EXPECT_EQ(systemctl.calls(), (std::vector<std::vector<std::string>>{{"daemon-reload"}}));
}

TEST_F(SystemctlTest, RequiredCommandFailureNamesTheCommand) {
  systemctl.on("restart", 5, "ignored output", "  Job failed.\n");
  auto result = run_systemctl_command(bin, {"restart", "tovi-hermes-gateway.service"},
                                      "systemctl restart for managed Hermes gateway");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ProvisionerError::Kind::Message);
  EXPECT_EQ(result.error().display(),
            "systemctl restart for managed Hermes gateway command failed: " + bin +
                " restart tovi-hermes-gateway.service (exit code 5): Job failed.");
}

TEST_F(SystemctlTest, BestEffortIgnoresTheExitCode) {
  systemctl.on("disable", 5, "", "nope");
  auto result = run_best_effort_systemctl_command(bin, {"disable", "x.service"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "exit code 5");
}

TEST_F(SystemctlTest, StartFailureIsIoForBothForms) {
  const std::string missing = (dir / "nowhere" / "systemctl").string();
  auto required = run_systemctl_command(missing, {"stop", "x"}, "stop");
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().kind, ProvisionerError::Kind::Io);
  auto best = run_best_effort_systemctl_command(missing, {"disable", "x"});
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(best.error().kind, ProvisionerError::Kind::Io);
}

}  // namespace
}  // namespace tovi::provisioner
