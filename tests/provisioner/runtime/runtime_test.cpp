/*
 * Covers the helpers around the Hermes runtime. runtime_environment turns a provisioner's paths
 * into a fixed, ordered list of variables. resolve_runtime_hermes_binary searches three layout
 * locations in a set order and accepts only regular files. run_runtime_hermes_command runs the
 * binary directly with that environment, turns a nonzero exit into a message error that quotes
 * stderr, and returns a failed start as an Io error.
 */
#include "provisioner/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "support/fake_hermes.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// The runtime root sits beside phase3: /srv/setup/phase3 gives /srv/setup/runtime/hermes. The
// whole ordered list is compared, so renaming, dropping or reordering a variable fails the test.
TEST(RuntimeEnvironment, NineteenVariablesInOrder) {
  const auto paths = ProvisionerPaths::for_phase3_dir("/srv/setup/phase3");
  const std::string r = "/srv/setup/runtime/hermes";
  const std::string p = "/srv/setup/phase3";
  // HOME is the runtime root, while HERMES_HOME and TOVI_HERMES_RUNTIME_DATA both name its data
  // directory. Phase-3 files stay under the phase3 path.
  const RuntimeEnvironment expected{
      {"HOME", r},
      {"HERMES_HOME", r + "/data"},
      {"HERMES_INSTALL_DIR", r + "/hermes-agent"},
      {"TOVI_HERMES_PHASE3_ROOT", p},
      {"TOVI_HERMES_RUNTIME_ROOT", r},
      {"TOVI_HERMES_RUNTIME_CONFIG", r + "/config"},
      {"TOVI_HERMES_RUNTIME_DATA", r + "/data"},
      {"TOVI_HERMES_RUNTIME_LOGS", r + "/logs"},
      {"TOVI_HERMES_RUNTIME_SECRETS", r + "/secrets"},
      {"TOVI_HERMES_GENERATED_CONFIG_PATH", r + "/config/generated-config.json"},
      {"TOVI_HERMES_INSTALL_CONTEXT_PATH", r + "/config/install-context.json"},
      {"TOVI_HERMES_INSTALL_PLAN_PATH", p + "/install-plan.json"},
      {"TOVI_HERMES_SECRET_BUNDLE_PATH", p + "/install-secrets.json"},
      {"TOVI_HERMES_SECRET_BUNDLE_KEY_PATH", p + "/install-secrets.key"},
      {"TOVI_HERMES_CONFIG_PREVIEW_PATH", p + "/hermes-config-preview.json"},
      {"TOVI_HERMES_INSTALL_RECEIPT_PATH", r + "/config/install-receipt.json"},
      {"TOVI_HERMES_INSTALL_VERIFICATION_PATH", r + "/config/install-verification.json"},
      {"TOVI_HERMES_PROVIDER_VALIDATION_PATH", r + "/config/provider-validation.json"},
      {"TOVI_HERMES_GATEWAY_VALIDATION_PATH", r + "/config/gateway-validation.json"},
  };
  EXPECT_EQ(runtime_environment(paths), expected);
}

TEST(RuntimeEnvironment, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
  const auto paths = ProvisionerPaths::for_phase3_dir(fs::path("/srv/s\xff/phase3"));
  // Byte 0xff is not valid UTF-8. In HOME, the first pair, it is shown as U+FFFD (EF BF BD), and
  // the rest of the path is kept.
  EXPECT_EQ(runtime_environment(paths).front().second, "/srv/s\xEF\xBF\xBD/runtime/hermes");
}

TEST(RuntimeBinary, FoundInItsThreePlacesInOrder) {
  struct Case {
    std::vector<test::HermesLayout> present;
    std::optional<test::HermesLayout> found;
  };
  using L = test::HermesLayout;
  // Each case adds a higher-ranked layout on top of the lower ones, and the highest one present is
  // found: LocalBin, then VenvBin, then InstallDir.
  const Case cases[] = {
      {{}, std::nullopt},
      {{L::InstallDir}, L::InstallDir},
      {{L::VenvBin, L::InstallDir}, L::VenvBin},
      {{L::LocalBin, L::VenvBin, L::InstallDir}, L::LocalBin},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps files from earlier cases out of the search.
    test::TempDir dir;
    const auto paths = ProvisionerPaths::for_phase3_dir(dir / "phase3");
    // Empty files are enough, so the content of the file plays no part in the search.
    for (auto layout : c.present) test::write_file(paths.runtime_root_dir / test::hermes_layout_path(layout), "");
    const auto found = resolve_runtime_hermes_binary(paths);
    if (c.found) {
      EXPECT_EQ(found, paths.runtime_root_dir / test::hermes_layout_path(*c.found));
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

TEST(RuntimeBinary, OnlyRegularFilesCountAndLinksAreFollowed) {
  test::TempDir dir;
  const auto paths = ProvisionerPaths::for_phase3_dir(dir / "phase3");
  const fs::path local = paths.runtime_root_dir / test::hermes_layout_path(test::HermesLayout::LocalBin);
  const fs::path venv = paths.runtime_root_dir / test::hermes_layout_path(test::HermesLayout::VenvBin);
  // A directory at the LocalBin path is skipped, and the search falls through to VenvBin.
  fs::create_directories(local);  // a directory named hermes
  test::write_file(venv, "");
  EXPECT_EQ(resolve_runtime_hermes_binary(paths), venv);

  fs::remove(local);
  // A link to a regular file counts, and the link's own path is returned, not its target.
  fs::create_symlink(venv, local);
  EXPECT_EQ(resolve_runtime_hermes_binary(paths), local);

  // A dangling link is not a regular file, so nothing is found.
  fs::remove(venv);  // now a dangling link, and nothing else
  EXPECT_EQ(resolve_runtime_hermes_binary(paths), std::nullopt);
}

class RunRuntimeCommand : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::FakeHermesBinary hermes{dir / "fakes"};
  ProvisionerPaths paths = ProvisionerPaths::for_phase3_dir(dir / "setup" / "phase3");
  std::string bin = hermes.path().string();
};

TEST_F(RunRuntimeCommand, RunsDirectlyWithTheRuntimeEnvironment) {
  // The last argument contains a space and arrives as a single argument, so the binary is run
  // directly and not through a shell that would split it.
  ASSERT_TRUE(run_runtime_hermes_command(hermes.path(), runtime_environment(paths),
                                         {"config", "set", "timezone", "Europe/Berlin 1"}, "what")
                  .has_value());
  EXPECT_EQ(hermes.calls(), (Calls{{"config", "set", "timezone", "Europe/Berlin 1"}}));
  const auto env = hermes.call_environment(0);
  // Every runtime variable reaches the child with its exact value.
  for (const auto& [name, value] : runtime_environment(paths)) EXPECT_EQ(env.at(name), value) << name;
}

TEST_F(RunRuntimeCommand, FailureMessageUsesWhatAndTheCommandOrItsReplacement) {
  // The config subcommand exits 4, printing to stdout and to stderr with a trailing newline.
  hermes.program().on("config", 4, "out is not shown", "bad key\n");
  auto failed = run_runtime_hermes_command(hermes.path(), runtime_environment(paths),
                                           {"config", "set", "k", "v"}, "Hermes managed config key 'k'");
  ASSERT_FALSE(failed.has_value());
  // The message gives the what text, the command with its arguments, the status and trimmed
  // stderr. Stdout is left out.
  EXPECT_EQ(failed.error(), ProvisionerError::message("Hermes managed config key 'k' command failed: " + bin +
                                                      " config set k v (exit code 4): bad key"));

  // The optional last argument replaces the command shown in the error, so the secret value never
  // appears in the text.
  auto hidden = run_runtime_hermes_command(hermes.path(), runtime_environment(paths),
                                           {"config", "set", "TOKEN", "s3cret"}, "Hermes managed env key 'TOKEN'",
                                           bin + " config set TOKEN <redacted>");
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().display(), "Hermes managed env key 'TOKEN' command failed: " + bin +
                                          " config set TOKEN <redacted> (exit code 4): bad key");
}

TEST_F(RunRuntimeCommand, StartFailureIsReturnedAsIs) {
  // A path that does not exist cannot be started, which gives an Io error rather than a message
  // error.
  auto missing = run_runtime_hermes_command(dir / "nowhere" / "hermes", runtime_environment(paths), {"--version"},
                                            "Hermes");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProvisionerError::Kind::Io);
}

}  // namespace
}  // namespace tovi::provisioner
