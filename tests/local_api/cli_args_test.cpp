/*
 * Tests how the command line and the environment become a start-up configuration. parse_cli_args
 * reads whole words after a program name. resolve_startup_config then puts command-line values
 * over environment variables, and both over fixed defaults that an optional root directory can
 * move. StartupEnv clears the start-up variables around each test, and PathEnv scopes the ones
 * that move engine paths. fixed_paths builds a LocalApiService and its provisioner from a resolved
 * configuration, so every default, including the recovery and engine paths, can be compared with
 * kDevicePaths.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>

#include "local_api/cli.hpp"
#include "local_api/service.hpp"
#include "provisioner/provisioner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::api;
namespace fs = std::filesystem;

// Puts a program name in front, as in argv, so each case lists only its options.
CliArgs parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tovi-local-api");
  return parse_cli_args(words);
}

TEST(CliArgs, WholeWordsLastWinsAndTrailingOptionUnsets) {
  // Each option takes the next word whole. A repeated option keeps the last value, and an option
  // with nothing after it leaves the field unset even if it was set earlier. The joined --bind=a
  // form does not set bind.
  EXPECT_EQ(parse({"--bind", "a", "--bind", "b"}).bind, "b");
  EXPECT_EQ(parse({"--bind", "a", "--bind"}).bind, std::nullopt);
  EXPECT_EQ(parse({"--bind=a"}).bind, std::nullopt);
  // The word after --state-path is its value even when it looks like an option, so --version is
  // not seen as a flag here.
  EXPECT_EQ(parse({"--state-path", "--version"}).state_path, "--version");
  EXPECT_FALSE(parse({"--state-path", "--version"}).version);
  // Outside an option's value, --version is found among other words such as help and -h.
  EXPECT_TRUE(parse({"help", "--version", "-h"}).version);
  const CliArgs all = parse({"--draft-path", "d", "--secret-path", "s", "--progress-path", "p", "--setup-ui-dir", "u",
                             "--root", "r"});
  EXPECT_EQ(all.draft_path, "d");
  EXPECT_EQ(all.secret_path, "s");
  EXPECT_EQ(all.progress_path, "p");
  EXPECT_EQ(all.setup_ui_dir, "u");
  EXPECT_EQ(all.root, "r");
  EXPECT_EQ(parse({"--root", "r", "--root"}).root, std::nullopt);
}

// Only literal IPv4 or bracketed IPv6 addresses with an explicit port parse. to_string gives the
// text back as written, including an IPv6 zone index.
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
  // Rejected: a host name, a missing or empty port, port 65536, unbracketed IPv6, a bracketed
  // address with no port, a leading zero in an octet, three octets, a signed port, a leading space
  // and the empty string.
  for (const char* text : {"localhost:8081", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80",
                           "[::1]", "127.0.0.01:80", "1.2.3:80", "127.0.0.1:+80", " 127.0.0.1:80", ""}) {
    EXPECT_FALSE(parse_socket_address(text)) << text;
  }
}

// Unsets every start-up variable before and after each test, so values from the shell or from an
// earlier test cannot leak in.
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

// Environment values apply when the command line is silent, and each option given on the command
// line overrides its variable.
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
  // An empty data root is used as an empty directory, so the state file becomes a bare relative
  // name.
  EXPECT_EQ(resolve_startup_config(parse({}))->state_path, "bootstrap-state.json");
  // Values that are not valid UTF-8 count as unset.
  ::setenv("TOVI_HERMES_DATA_ROOT", "/d\xFF", 1);
  EXPECT_EQ(resolve_startup_config(parse({}))->state_path, "/var/lib/tovi-hermes/bootstrap-state.json");
}

// The list is split on commas. Each name is trimmed, lower-cased and loses a trailing dot, and
// empty items are dropped, so an empty or all-blank value gives no hosts.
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

// Every variable that moves a fixed path of the service or its engine, unset
// unless a case sets it; the previous values come back afterwards.
class PathEnv {
 public:
  // Each listed variable gets a ScopedEnv. It is set to the given value when the map names it and
  // unset otherwise, so no value from outside the case reaches the resolver.
  explicit PathEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : {"TOVI_HERMES_DATA_ROOT", "TOVI_HERMES_INSTALL_HOOK_PATH", "TOVI_HERMES_CLI_BIN_PATH",
                             "TOVI_HERMES_GATEWAY_SERVICE_NAME", "TOVI_HERMES_GATEWAY_SERVICE_UNIT_PATH"}) {
      const auto it = values.find(name);
      scopes_.emplace_back(name, it == values.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
  }

 private:
  // A deque grows without moving the scopes already built. The scopes end when PathEnv is
  // destroyed.
  std::deque<tovi::test::ScopedEnv> scopes_;
};

// The fixed paths of a resolved start-up, as text so that "/" must give
// today's paths byte for byte. The engine is built the way requests build it,
// from a service whose own files live in `scratch` (the service reads them
// at once); its progress path has no directory, so the setup root is the
// default one.
std::map<std::string, std::string> fixed_paths(const StartupConfig& c, const fs::path& scratch) {
  // RecoveryConfig(c.root) is the only part taken from the resolved start-up, so the recovery and
  // engine paths reported below all come from that root.
  const LocalApiService service(scratch / "s.json", scratch / "d.json", scratch / "x.json", "install-progress.json",
                                std::nullopt, RecoveryConfig(c.root));
  const RecoveryConfig& r = service.recovery();
  const tovi::provisioner::Provisioner engine = service.provisioner();
  return {
      {"state", c.state_path.string()},
      {"draft", c.draft_path.string()},
      {"secret", c.secret_path.string()},
      {"progress", c.progress_path.string()},
      {"bootstrap_complete", r.bootstrap_complete_path.string()},
      {"health_history", r.health_history_path.string()},
      {"update_status", r.update_status_path.string()},
      {"gateway_unit", r.gateway_unit_path.string()},
      {"hermes_cli", r.hermes_cli_path.string()},
      {"network_profile", r.network_profile_path.string()},
      {"wpa_supplicant", r.wpa_supplicant_conf_path.string()},
      {"hostname", r.hostname_path.string()},
      {"daemon_env", r.daemon_env_path.string()},
      {"machine_id", r.machine_id_path.string()},
      {"dbus_machine_id", r.dbus_machine_id_path.string()},
      {"engine_phase3", engine.paths.phase3_dir.string()},
      {"engine_machine_id", engine.paths.machine_id_path.string()},
      {"engine_dbus_machine_id", engine.paths.dbus_machine_id_path.string()},
      {"install_hook", engine.config.install_hook_path.string()},
      {"cli_bin", engine.config.cli_bin_path.string()},
      {"gateway_service_unit", engine.config.gateway_service_unit_path.string()},
  };
}

// Today's device paths: the defaults under "/".
const std::map<std::string, std::string> kDevicePaths = {
    {"state", "/var/lib/tovi-hermes/bootstrap-state.json"},
    {"draft", "/var/lib/tovi-hermes/setup/staged-config.json"},
    {"secret", "/var/lib/tovi-hermes/setup/staged-secrets.json"},
    {"progress", "/var/lib/tovi-hermes/setup/install-progress.json"},
    {"bootstrap_complete", "/var/lib/tovi-hermes/bootstrap-complete"},
    {"health_history", "/var/lib/tovi-hermes/runtime/health-history.json"},
    {"update_status", "/var/lib/tovi-hermes/runtime/update-status.json"},
    {"gateway_unit", "/etc/systemd/system/tovi-hermes-gateway.service"},
    {"hermes_cli", "/usr/local/bin/hermes"},
    {"network_profile", "/etc/NetworkManager/system-connections/tovi-hermes.nmconnection"},
    {"wpa_supplicant", "/etc/wpa_supplicant/wpa_supplicant.conf"},
    {"hostname", "/etc/hostname"},
    {"daemon_env", "/etc/default/tovi-hermes-daemon"},
    {"machine_id", "/etc/machine-id"},
    {"dbus_machine_id", "/var/lib/dbus/machine-id"},
    {"engine_phase3", "/var/lib/tovi-hermes/setup/phase3"},
    {"engine_machine_id", "/etc/machine-id"},
    {"engine_dbus_machine_id", "/var/lib/dbus/machine-id"},
    {"install_hook", "/usr/local/bin/tovi-hermes-agent-install"},
    {"cli_bin", "/usr/local/bin/hermes"},
    {"gateway_service_unit", "/etc/systemd/system/tovi-hermes-gateway.service"},
};

// Each case resolves with no path variables set. Every path must be the device default with the
// expected prefix; no root and "/" both give the bare defaults.
TEST_F(StartupEnv, RootMovesEveryDefault) {
  const tovi::test::TempDir scratch;
  const tovi::test::TempDir dir;
  // canonical gives the absolute, symlink-free form of the temporary directory, which the cases
  // use as the expected prefix.
  const std::string root = fs::canonical(dir.path()).string();
  PathEnv env({});
  struct Case {
    std::vector<std::string> args;
    std::string prefix;  // put before every device path
  };
  const std::vector<Case> cases{
      {{}, ""},
      {{"--root", "/"}, ""},
      {{"--root", root}, root},
      {{"--root", root + "/"}, root},
      // A relative root is taken from the working directory and made absolute.
      {{"--root", fs::relative(root, fs::current_path()).string()}, root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no root" : c.args.back());
    auto config = resolve_startup_config(parse(c.args));
    ASSERT_TRUE(config) << config.error().render();
    // root.dir() is "/" when no root or "/" is given. A trailing slash on a real root is dropped,
    // so root + "/" still reports root.
    EXPECT_EQ(config->root.dir().string(), c.prefix.empty() ? "/" : c.prefix);
    const auto paths = fixed_paths(*config, scratch.path());
    // Equal sizes, plus a lookup for every expected name, mean fixed_paths reports exactly the
    // paths in kDevicePaths.
    ASSERT_EQ(paths.size(), kDevicePaths.size());
    for (const auto& [name, device_path] : kDevicePaths) {
      EXPECT_EQ(paths.at(name), c.prefix + device_path) << name;
    }
  }
}

// Under a real root, each case gives one path explicitly, by option or variable. That path is used
// as written rather than placed under the root, and a relative value stays relative.
TEST_F(StartupEnv, ValuesGivenBeatTheRootedDefaults) {
  const tovi::test::TempDir scratch;
  const tovi::test::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"--state-path", "s.json"}, {}, "state", "s.json"},
      {{}, {{"TOVI_HERMES_DATA_ROOT", "/d"}}, "state", "/d/bootstrap-state.json"},
      {{}, {{"TOVI_HERMES_DATA_ROOT", ""}}, "state", "bootstrap-state.json"},
      {{"--draft-path", "/x/d.json"}, {}, "draft", "/x/d.json"},
      {{"--secret-path", "x.json"}, {}, "secret", "x.json"},
      {{"--progress-path", "/p/progress.json"}, {}, "progress", "/p/progress.json"},
      {{}, {{"TOVI_HERMES_INSTALL_HOOK_PATH", "/h"}}, "install_hook", "/h"},
      {{}, {{"TOVI_HERMES_CLI_BIN_PATH", "bin/hermes"}}, "cli_bin", "bin/hermes"},
      {{}, {{"TOVI_HERMES_GATEWAY_SERVICE_UNIT_PATH", "/u/gw.service"}}, "gateway_service_unit", "/u/gw.service"},
      // Only the unit name is given: the unit file stays in the rooted unit directory.
      {{}, {{"TOVI_HERMES_GATEWAY_SERVICE_NAME", "my-gw"}}, "gateway_service_unit",
       root + "/etc/systemd/system/my-gw.service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.expected);
    PathEnv env(c.env);
    // --root comes first, and each case's own options follow it.
    std::vector<std::string> args{"--root", root};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto config = resolve_startup_config(parse(args));
    ASSERT_TRUE(config) << config.error().render();
    EXPECT_EQ(fixed_paths(*config, scratch.path()).at(c.name), c.expected);
  }
}

// The root is validated even when every path it would move is given as an option. The error
// renders with a "Caused by" section holding the OS error text.
TEST_F(StartupEnv, RootMustBeAnExistingDirectory) {
  const tovi::test::TempDir dir;
  tovi::test::write_file(dir / "file", "x");
  // A missing entry, a regular file and a path below a file, each paired with the OS error
  // expected as the cause.
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "missing").string(), "No such file or directory (os error 2)"},
      {(dir / "file").string(), "Not a directory (os error 20)"},
      {(dir / "file" / "below").string(), "Not a directory (os error 20)"},
  };
  for (const auto& [root, cause] : cases) {
    // A bad root stops start-up even when every path it would move is given.
    auto config = resolve_startup_config(parse({"--root", root, "--state-path", "s.json", "--draft-path", "d.json",
                                                "--secret-path", "x.json", "--progress-path", "p.json"}));
    ASSERT_FALSE(config) << root;
    EXPECT_EQ(config.error().render(),
              "Error: invalid root directory: " + root + "\n\nCaused by:\n    " + cause + "\n");
  }
}

}  // namespace
