/*
 * Checks the generated shell wrapper that launches the Hermes binary in three ways. Its default
 * text must match a golden file. shell_single_quote must keep paths containing spaces, dollars and
 * apostrophes literal. In an end-to-end run, the written wrapper must have mode 0755 and must pass
 * its arguments and HERMES_HOME through to the binary.
 */
#include "provisioner/runtime/cli_wrapper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;

TEST(CliWrapper, MatchesTheGoldenText) {
  const auto paths = ProvisionerPaths::for_phase3_dir("/var/lib/tovi-hermes/setup/phase3");
  EXPECT_EQ(render_cli_wrapper(paths, paths.runtime_local_bin_dir() / "hermes"),
            test::read_file(fs::path(TOVI_PROVISIONER_GOLDEN_DIR) / "hermes-cli-wrapper"));
}

TEST(CliWrapper, SingleQuotesSurviveTheShell) {
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(shell_single_quote("a b$c"), "'a b$c'");
  // An apostrophe cannot sit inside single quotes, so the function closes the quoted run, adds the
  // apostrophe inside double quotes, and reopens: it's becomes 'it' then "'" then 's'.
  EXPECT_EQ(shell_single_quote("it's"), "'it'\"'\"'s'");

  const auto paths = ProvisionerPaths::for_phase3_dir("/srv/o'neil/phase3");
  const std::string text = render_cli_wrapper(paths, "/srv/o'neil/runtime/hermes/hermes-agent/hermes");
  EXPECT_NE(text.find("export HOME='/srv/o'\"'\"'neil/runtime/hermes'\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("exec '/srv/o'\"'\"'neil/runtime/hermes/hermes-agent/hermes' \"$@\"\n"));
}

TEST(CliWrapper, WrittenExecutableAndRunsTheBinary) {
  test::TempDir dir;
  const auto paths = ProvisionerPaths::for_phase3_dir(dir / "it's here" / "phase3");
  const fs::path binary = paths.runtime_local_bin_dir() / "hermes";
  test::write_file(binary, "#!/bin/sh\nprintf '%s|%s|%s' \"$HERMES_HOME\" \"$1\" \"$2\"\n");
  fs::permissions(binary, fs::perms(0755));
  const fs::path wrapper = dir / "usr" / "local" / "bin" / "hermes";

  ASSERT_TRUE(write_cli_wrapper(wrapper, paths, binary).has_value());
  EXPECT_EQ(test::file_mode(wrapper), 0755u);
  EXPECT_FALSE(fs::exists(dir / "usr" / "local" / "bin" / "hermes.tmp"));

  const std::string out_file = (dir / "out").string();
  const std::string cmd = shell_single_quote(wrapper.string()) + " 'a b' c > " + shell_single_quote(out_file);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The fake binary prints HERMES_HOME, $1 and $2 joined by '|', so 'a b' arriving whole shows the
  // wrapper forwards "$@" without splitting it again.
  EXPECT_EQ(test::read_file(out_file), paths.runtime_data_dir.string() + "|a b|c");
}

}  // namespace
}  // namespace tovi::provisioner
