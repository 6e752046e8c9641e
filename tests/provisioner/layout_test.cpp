/*
 * Checks how the provisioner lays out its files, reads its settings and writes files to disk.
 * ProvisionerPaths::for_phase3_dir derives every path from one phase3 directory.
 * ProvisionerConfig::from_env turns TOVI_HERMES_* variables into settings with defaults, and
 * Provisioner::from_setup_root joins both, optionally rebasing system defaults under an
 * ApplianceRoot. EnvScope clears the listed variables before and after each case so one case's
 * settings cannot reach the next. The last tests cover save_json and write_text_file_atomically,
 * which write through a .tmp sibling, replace the target and set file and directory modes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "provisioner/config.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/paths.hpp"
#include "provisioner/provisioner.hpp"
#include "support/temp_dir.hpp"

namespace tovi::provisioner {
namespace {

namespace fs = std::filesystem;

TEST(ProvisionerPaths, LayoutUnderTheSetupRoot) {
  // The state root is the parent of the phase3 directory. Runtime files sit under
  // state_root/runtime/hermes and the phase3 bookkeeping files sit directly in the given
  // directory, so the gateway validation file lands in the runtime config dir, not in phase3.
  const auto paths = ProvisionerPaths::for_phase3_dir("/var/lib/tovi-hermes/setup/phase3");
  EXPECT_EQ(paths.state_root, "/var/lib/tovi-hermes/setup");
  EXPECT_EQ(paths.runtime_root_dir, "/var/lib/tovi-hermes/setup/runtime/hermes");
  EXPECT_EQ(paths.checkpoint_path, "/var/lib/tovi-hermes/setup/phase3/checkpoints.json");
  EXPECT_EQ(paths.secret_key_path, "/var/lib/tovi-hermes/setup/phase3/install-secrets.key");
  EXPECT_EQ(paths.repair_state_path, "/var/lib/tovi-hermes/setup/phase3/runtime-repair-state.json");
  EXPECT_EQ(paths.gateway_validation_path,
            "/var/lib/tovi-hermes/setup/runtime/hermes/config/gateway-validation.json");
  EXPECT_EQ(paths.runtime_env_path(), "/var/lib/tovi-hermes/setup/runtime/hermes/data/.env");
  EXPECT_EQ(paths.runtime_local_bin_dir(), "/var/lib/tovi-hermes/setup/runtime/hermes/.local/bin");
  EXPECT_EQ(paths.runtime_webhook_subscriptions_path(),
            "/var/lib/tovi-hermes/setup/runtime/hermes/data/webhook_subscriptions.json");
  // Without an appliance root the machine-id paths are the fixed system paths, independent of the
  // phase3 directory.
  EXPECT_EQ(paths.machine_id_path, "/etc/machine-id");
  EXPECT_EQ(paths.dbus_machine_id_path, "/var/lib/dbus/machine-id");

  // A trailing slash adds no empty component: '/srv/setup/phase3/' still has the parent
  // '/srv/setup'.
  EXPECT_EQ(ProvisionerPaths::for_phase3_dir("/srv/setup/phase3/").runtime_root_dir, "/srv/setup/runtime/hermes");
  // The root is its own parent, so the runtime lands at '/runtime/hermes'.
  EXPECT_EQ(ProvisionerPaths::for_phase3_dir("/").runtime_root_dir, "/runtime/hermes");
  // A bare relative name has an empty parent, so the result stays relative.
  EXPECT_EQ(ProvisionerPaths::for_phase3_dir("phase3").runtime_root_dir, "runtime/hermes");
}

using Env = std::map<std::string, std::string>;

// Sets the engine's variables for one case and restores them afterwards.
class EnvScope {
 public:
  // Names cleared before a case's values are set and again when the scope ends.
  static constexpr const char* kNames[] = {
      "TOVI_HERMES_INSTALL_COMMAND",          "TOVI_HERMES_INSTALL_HOOK_PATH",
      "TOVI_HERMES_INSTALL_HEALTHCHECK_COMMAND", "TOVI_HERMES_CLI_BIN_PATH",
      "TOVI_HERMES_GATEWAY_SERVICE_NAME",     "TOVI_HERMES_GATEWAY_SERVICE_UNIT_PATH",
      "TOVI_HERMES_SYSTEMCTL_BIN",            "TOVI_HERMES_DISCORD_API_BASE_URL"};
  // Clearing first means a case lists only the variables it wants set, and anything inherited from
  // the shell or left by an earlier case is gone. The final 1 lets setenv overwrite an existing
  // value.
  explicit EnvScope(const Env& values) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Not copyable: a copy's destructor would clear the variables while the original scope is still
  // in use.
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  // Unsets the names rather than restoring earlier values, so after any scope the listed names are
  // absent from the process environment.
  ~EnvScope() {
    for (const char* name : kNames) ::unsetenv(name);
  }
};

TEST(ProvisionerConfig, ReadsTheEnvironment) {
  struct Case {
    Env env;
    std::string unit;
    std::string unit_path;
  };
  // Trimming and suffixing, traced: '  my-gw  ' trims to 'my-gw' and gains '.service'.
  // 'my-gw.SERVICE' does not end in lower-case '.service', so it gains another. An explicit unit
  // path ' /run/u ' is trimmed and used instead of the derived one. A name of only spaces counts
  // as unset and falls back to the default.
  const std::vector<Case> cases{
      {{}, "tovi-hermes-gateway.service", "/etc/systemd/system/tovi-hermes-gateway.service"},
      {{{"TOVI_HERMES_GATEWAY_SERVICE_NAME", "  my-gw  "}}, "my-gw.service", "/etc/systemd/system/my-gw.service"},
      {{{"TOVI_HERMES_GATEWAY_SERVICE_NAME", "my-gw.SERVICE"}},
       "my-gw.SERVICE.service",
       "/etc/systemd/system/my-gw.SERVICE.service"},
      {{{"TOVI_HERMES_GATEWAY_SERVICE_NAME", "gw.service"}, {"TOVI_HERMES_GATEWAY_SERVICE_UNIT_PATH", " /run/u "}},
       "gw.service",
       "/run/u"},
      {{{"TOVI_HERMES_GATEWAY_SERVICE_NAME", "   "}}, "tovi-hermes-gateway.service",
       "/etc/systemd/system/tovi-hermes-gateway.service"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the expected unit name, which differs per case.
    SCOPED_TRACE(c.unit);
    // Built inside the loop so each case starts from cleared variables and clears them again when
    // the iteration ends.
    EnvScope env(c.env);
    const auto config = ProvisionerConfig::from_env();
    EXPECT_EQ(config.gateway_service_name, c.unit);
    EXPECT_EQ(config.gateway_service_unit_path, c.unit_path);
  }
}

TEST(ProvisionerConfig, DefaultsAndBlankValues) {
  {
    // Blank and whitespace-only commands become nullopt, not empty strings; the settings left
    // unset take their defaults.
    EnvScope env(Env{{"TOVI_HERMES_INSTALL_COMMAND", "   "}, {"TOVI_HERMES_INSTALL_HEALTHCHECK_COMMAND", ""}});
    const auto config = ProvisionerConfig::from_env();
    EXPECT_EQ(config.install_command, std::nullopt);
    EXPECT_EQ(config.install_healthcheck_command, std::nullopt);
    EXPECT_EQ(config.install_hook_path, "/usr/local/bin/tovi-hermes-agent-install");
    EXPECT_EQ(config.cli_bin_path, "/usr/local/bin/hermes");
    EXPECT_EQ(config.systemctl_bin, "systemctl");
    EXPECT_EQ(config.discord_api_base_url, "https://discord.com/api/v10");
    EXPECT_EQ(config.telegram_api_base_url, "https://api.telegram.org");
  }
  {
    // Only the ends are trimmed, the trailing newline included; the pipe and the spaces inside the
    // command are kept as written.
    EnvScope env(Env{{"TOVI_HERMES_INSTALL_COMMAND", "  /opt/install.sh | tee log \n"},
                  {"TOVI_HERMES_SYSTEMCTL_BIN", "\xff\xfe"},
                  {"TOVI_HERMES_DISCORD_API_BASE_URL", "http://127.0.0.1:1/api"},
                  {"TOVI_HERMES_TELEGRAM_API_BASE_URL", " http://127.0.0.1:2/ "}});
    const auto config = ProvisionerConfig::from_env();
    EXPECT_EQ(config.install_command, "/opt/install.sh | tee log");
    EXPECT_EQ(config.systemctl_bin, "systemctl");  // not UTF-8: absent
    EXPECT_EQ(config.discord_api_base_url, "http://127.0.0.1:1/api");
    EXPECT_EQ(config.telegram_api_base_url, "http://127.0.0.1:2/");  // trimmed, slash kept
  }
}

TEST(ProvisionerConfig, DefaultPathsLieUnderTheApplianceRoot) {
  // With an appliance root, defaults that name system files are joined under '/srv/appliance'.
  const common::ApplianceRoot root("/srv/appliance");
  struct Case {
    Env env;
    std::string hook;
    std::string cli;
    std::string unit_path;
  };
  const std::vector<Case> cases{
      {{},
       "/srv/appliance/usr/local/bin/tovi-hermes-agent-install",
       "/srv/appliance/usr/local/bin/hermes",
       "/srv/appliance/etc/systemd/system/tovi-hermes-gateway.service"},
      {{{"TOVI_HERMES_GATEWAY_SERVICE_NAME", "my-gw"}},
       "/srv/appliance/usr/local/bin/tovi-hermes-agent-install",
       "/srv/appliance/usr/local/bin/hermes",
       "/srv/appliance/etc/systemd/system/my-gw.service"},
      // Paths from the environment are used as given, relative ones too.
      {{{"TOVI_HERMES_INSTALL_HOOK_PATH", "/h"},
        {"TOVI_HERMES_CLI_BIN_PATH", "bin/hermes"},
        {"TOVI_HERMES_GATEWAY_SERVICE_UNIT_PATH", "/u/gw.service"}},
       "/h",
       "bin/hermes",
       "/u/gw.service"},
  };
  for (const auto& c : cases) {
    // The unit path differs in every case, so it names the failing one.
    SCOPED_TRACE(c.unit_path);
    EnvScope env(c.env);
    // Values from the environment win over the root: the third case shows that even a relative
    // 'bin/hermes' is not joined under it.
    const auto config = ProvisionerConfig::from_env(root);
    EXPECT_EQ(config.install_hook_path.string(), c.hook);
    EXPECT_EQ(config.cli_bin_path.string(), c.cli);
    EXPECT_EQ(config.gateway_service_unit_path.string(), c.unit_path);
    EXPECT_EQ(config.systemctl_bin, "systemctl");  // a program name, found on PATH
  }

  // An empty map clears every listed variable, so from_setup_root sees only defaults.
  EnvScope env(Env{});
  const auto provisioner = Provisioner::from_setup_root("/data/setup", root);
  EXPECT_EQ(provisioner.paths.phase3_dir, "/data/setup/phase3");  // given, not moved
  // Unlike the phase3 directory, the machine-id paths are system files and are rebased under the
  // root.
  EXPECT_EQ(provisioner.paths.machine_id_path.string(), "/srv/appliance/etc/machine-id");
  EXPECT_EQ(provisioner.paths.dbus_machine_id_path.string(), "/srv/appliance/var/lib/dbus/machine-id");
  EXPECT_EQ(provisioner.config.cli_bin_path.string(), "/srv/appliance/usr/local/bin/hermes");
}

TEST(Provisioner, BuildsFromTheSetupRoot) {
  EnvScope env(Env{{"TOVI_HERMES_CLI_BIN_PATH", "/opt/x/hermes"}});
  // Without an appliance root the runtime goes under '/data/setup/runtime/hermes', while
  // TOVI_HERMES_CLI_BIN_PATH replaces the default binary path.
  const auto provisioner = Provisioner::from_setup_root("/data/setup");
  EXPECT_EQ(provisioner.paths.phase3_dir, "/data/setup/phase3");
  EXPECT_EQ(provisioner.paths.runtime_root_dir, "/data/setup/runtime/hermes");
  EXPECT_EQ(provisioner.config.cli_bin_path, "/opt/x/hermes");
}

TEST(SaveJson, CreatesPrivateParentAndReplacesWholeFiles) {
  test::TempDir dir;
  // Neither 'a' nor 'phase3' exists yet, so save_json must create both.
  const fs::path path = dir / "a" / "phase3" / "checkpoints.json";
  json::Json value = json::Json::object();
  value["b"] = 1;
  value["a"] = json::Json::array({"x"});
  ASSERT_TRUE(save_json(path, value).has_value());
  // Keys keep insertion order ('b' before 'a'), indentation is two spaces and the file has no
  // trailing newline.
  EXPECT_EQ(test::read_file(path), "{\n  \"b\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}");
  // The file is 0640 and the parent it created is 0750.
  EXPECT_EQ(test::file_mode(path), 0640u);
  EXPECT_EQ(test::file_mode(path.parent_path()), 0750u);
  // The temporary sibling is gone after a successful write.
  EXPECT_FALSE(fs::exists(dir / "a" / "phase3" / "checkpoints.json.tmp"));

  // An existing parent is brought back to 0750; the file is replaced.
  fs::permissions(path.parent_path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  // '{}' is shorter than the earlier text, so an exact read proves no bytes from the first write
  // are left over.
  ASSERT_TRUE(save_json(path, json::Json::object()).has_value());
  EXPECT_EQ(test::read_file(path), "{}");
  EXPECT_EQ(test::file_mode(path.parent_path()), 0750u);
}

TEST(SaveJson, FailureIsIoAndLeavesTargetAlone) {
  test::TempDir dir;
  test::write_file(dir / "blocker", "x");
  // The would-be parent 'blocker' is a regular file, so the directories cannot be created and the
  // write fails.
  auto saved = save_json(dir / "blocker" / "f.json", json::Json::object());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, ProvisionerError::Kind::Io);
  // Io errors display with the 11-character prefix 'I/O error: '.
  EXPECT_EQ(saved.error().display().substr(0, 11), "I/O error: ");

  // Rename over a directory fails: the directory stays as it was.
  fs::create_directories(dir / "target.json" / "inner");
  // The target is a non-empty directory; save_json reports failure and the nested 'inner'
  // directory survives.
  EXPECT_FALSE(save_json(dir / "target.json", json::Json::object()).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "target.json" / "inner"));
}

TEST(WriteTextFileAtomically, TemporaryNamesAndModes) {
  // The temporary name appends '.tmp' to the whole file name instead of swapping an extension, so
  // names without an extension and dot files such as '.env' are handled the same way.
  EXPECT_EQ(text_temp_path("/x/gateway.service"), "/x/gateway.service.tmp");
  EXPECT_EQ(text_temp_path("/x/hermes"), "/x/hermes.tmp");
  EXPECT_EQ(text_temp_path("/x/.env"), "/x/.env.tmp");

  test::TempDir dir;
  fs::create_directories(dir / "bin");
  // bin starts at 0755 so the test can see that, unlike save_json, this writer does not narrow an
  // existing parent to 0750.
  fs::permissions(dir / "bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path wrapper = dir / "bin" / "hermes";
  // The mode argument sets the file's own permissions, here executable.
  ASSERT_TRUE(write_text_file_atomically(wrapper, "#!/bin/sh\n", fs::perms(0755)).has_value());
  EXPECT_EQ(test::read_file(wrapper), "#!/bin/sh\n");
  EXPECT_EQ(test::file_mode(wrapper), 0755u);
  EXPECT_EQ(test::file_mode(dir / "bin"), 0755u);  // parents keep their mode
  EXPECT_FALSE(fs::exists(dir / "bin" / "hermes.tmp"));

  const fs::path unit = dir / "new" / "gw.service";
  // 'new' does not exist yet. The first write creates it, and the second replaces the file while
  // the requested 0644 mode stays.
  ASSERT_TRUE(write_text_file_atomically(unit, "[Unit]\n", fs::perms(0644)).has_value());
  ASSERT_TRUE(write_text_file_atomically(unit, "[Service]\n", fs::perms(0644)).has_value());
  EXPECT_EQ(test::read_file(unit), "[Service]\n");
  EXPECT_EQ(test::file_mode(unit), 0644u);
}

}  // namespace
}  // namespace tovi::provisioner
