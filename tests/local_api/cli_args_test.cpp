#include <gtest/gtest.h>

#include <cstdlib>

#include "local_api/cli.hpp"

namespace {

using namespace tovi::api;

CliArgs parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tovi-local-api");
  return parse_cli_args(words);
}

TEST(CliArgs, WholeWordsLastWinsAndTrailingOptionUnsets) {
  EXPECT_EQ(parse({"--bind", "a", "--bind", "b"}).bind, "b");
  EXPECT_EQ(parse({"--bind", "a", "--bind"}).bind, std::nullopt);
  EXPECT_EQ(parse({"--bind=a"}).bind, std::nullopt);
  EXPECT_EQ(parse({"--state-path", "--version"}).state_path, "--version");
  EXPECT_FALSE(parse({"--state-path", "--version"}).version);
  EXPECT_TRUE(parse({"help", "--version", "-h"}).version);
  const CliArgs all = parse({"--draft-path", "d", "--secret-path", "s", "--progress-path", "p", "--setup-ui-dir", "u"});
  EXPECT_EQ(all.draft_path, "d");
  EXPECT_EQ(all.secret_path, "s");
  EXPECT_EQ(all.progress_path, "p");
  EXPECT_EQ(all.setup_ui_dir, "u");
}

TEST(SocketAddress, NumericAddressesOnly) {
  const std::pair<const char*, const char*> valid[] = {
      {"127.0.0.1:8081", "127.0.0.1:8081"}, {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9000", "[::1]:9000"},         {"[fe80::1%2]:80", "[fe80::1%2]:80"},
  };
  for (const auto& [text, shown] : valid) {
    auto a = parse_socket_address(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->to_string(), shown);
  }
  for (const char* text : {"localhost:8081", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80",
                           "[::1]", "127.0.0.01:80", "1.2.3:80", "127.0.0.1:+80", " 127.0.0.1:80", ""}) {
    EXPECT_FALSE(parse_socket_address(text)) << text;
  }
}

class StartupEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
  }
  static constexpr const char* kNames[] = {"TOVI_HERMES_LOCAL_API_BIND", "TOVI_HERMES_SETUP_UI_DIR",
                                           "TOVI_HERMES_SETUP_TOKEN", "TOVI_HERMES_DATA_ROOT",
                                           "TOVI_HERMES_ALLOWED_HOSTS"};
};

TEST_F(StartupEnv, DefaultsWithNothingSet) {
  auto c = resolve_startup_config(parse({}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bind.to_string(), "127.0.0.1:8081");
  EXPECT_EQ(c->state_path, "/var/lib/tovi-hermes/bootstrap-state.json");
  EXPECT_EQ(c->draft_path, "/var/lib/tovi-hermes/setup/staged-config.json");
  EXPECT_EQ(c->secret_path, "/var/lib/tovi-hermes/setup/staged-secrets.json");
  EXPECT_EQ(c->progress_path, "/var/lib/tovi-hermes/setup/install-progress.json");
  EXPECT_FALSE(c->setup_ui_dir);
  EXPECT_FALSE(c->setup_token);
  EXPECT_TRUE(c->allowed_hosts.empty());
}

TEST_F(StartupEnv, EnvironmentBelowCommandLine) {
  ::setenv("TOVI_HERMES_LOCAL_API_BIND", "127.0.0.1:9001", 1);
  ::setenv("TOVI_HERMES_SETUP_UI_DIR", "/srv/ui", 1);
  ::setenv("TOVI_HERMES_SETUP_TOKEN", "", 1);
  ::setenv("TOVI_HERMES_DATA_ROOT", "/data", 1);
  auto from_env = resolve_startup_config(parse({}));
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->bind.to_string(), "127.0.0.1:9001");
  EXPECT_EQ(from_env->setup_ui_dir, "/srv/ui");
  EXPECT_EQ(from_env->setup_token, "");  // set but empty still counts as set
  EXPECT_EQ(from_env->state_path, "/data/bootstrap-state.json");
  // The data root moves only the bootstrap state file.
  EXPECT_EQ(from_env->draft_path, "/var/lib/tovi-hermes/setup/staged-config.json");

  auto from_cli = resolve_startup_config(parse({"--bind", "127.0.0.1:9002", "--setup-ui-dir", "web", "--state-path", "s.json"}));
  ASSERT_TRUE(from_cli);
  EXPECT_EQ(from_cli->bind.to_string(), "127.0.0.1:9002");
  EXPECT_EQ(from_cli->setup_ui_dir, "web");
  EXPECT_EQ(from_cli->state_path, "s.json");

  ::setenv("TOVI_HERMES_DATA_ROOT", "", 1);
  EXPECT_EQ(resolve_startup_config(parse({}))->state_path, "bootstrap-state.json");
  // Values that are not valid UTF-8 count as unset.
  ::setenv("TOVI_HERMES_DATA_ROOT", "/d\xFF", 1);
  EXPECT_EQ(resolve_startup_config(parse({}))->state_path, "/var/lib/tovi-hermes/bootstrap-state.json");
}

TEST_F(StartupEnv, AllowedHostsAreTrimmedNamesInLowerCase) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"setup.example", {"setup.example"}},
      {" Setup.Example. , ,pi.LAN,", {"setup.example", "pi.lan"}},
      {"", {}},
      {" , ", {}},
  };
  for (const auto& [text, names] : cases) {
    ::setenv("TOVI_HERMES_ALLOWED_HOSTS", text, 1);
    auto c = resolve_startup_config(parse({}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->allowed_hosts, names) << text;
  }
}

}  // namespace
