#pragma once

// Command line, environment and defaults of the service process.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/appliance_root.hpp"

namespace tovi::api {

inline constexpr const char* kVersionLine = "tovi-local-api 0.1.0";
inline constexpr const char* kDefaultBind = "127.0.0.1:8081";
inline constexpr const char* kDefaultDraftPath = "/var/lib/tovi-hermes/setup/staged-config.json";
inline constexpr const char* kDefaultSecretPath = "/var/lib/tovi-hermes/setup/staged-secrets.json";
inline constexpr const char* kDefaultProgressPath = "/var/lib/tovi-hermes/setup/install-progress.json";

struct CliArgs {
  std::optional<std::string> bind;
  std::optional<std::string> state_path;
  std::optional<std::string> draft_path;
  std::optional<std::string> secret_path;
  std::optional<std::string> progress_path;
  std::optional<std::string> setup_ui_dir;
  std::optional<std::string> root;
  bool version = false;
};

// args[0] is the program name. Options are whole words; an option with no
// word after it is unset again; the last one wins; everything else is ignored.
CliArgs parse_cli_args(const std::vector<std::string>& args);

// A numeric socket address: "1.2.3.4:80" or "[::1]:80".
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope_id = 0;
  std::uint16_t port = 0;

  std::string to_string() const;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A start-up failure: "Error: <message>", then the cause.
struct StartupError {
  std::string message;
  std::string cause;

  std::string render() const;
};

struct StartupConfig {
  SocketAddress bind;
  // Every fixed path of the appliance lives under it; "/" on the device.
  common::ApplianceRoot root;
  std::filesystem::path state_path;
  std::filesystem::path draft_path;
  std::filesystem::path secret_path;
  std::filesystem::path progress_path;
  std::optional<std::filesystem::path> setup_ui_dir;
  std::optional<std::string> setup_token;
  // Host names requests may use besides IP literals, "localhost" and the device's own name.
  std::vector<std::string> allowed_hosts;
};

// Command line over environment over defaults; the defaults lie under the
// root, the values given are used as they are.
std::expected<StartupConfig, StartupError> resolve_startup_config(const CliArgs& args);

}  // namespace tovi::api
