#pragma once

// Hands the validated draft to the installed Hermes runtime, one
// `hermes config set KEY VALUE` per key: the runtime configuration first,
// then the environment keys Hermes keeps in HERMES_HOME/.env, then the
// webhook routes file and the CLI access rule again.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"
#include "provisioner/operation_outcome.hpp"

namespace tovi::provisioner {

struct Provisioner;

// Per-platform values of the enabled gateways: lists joined with ",", single
// values absent when no gateway has one. Holds secrets.
struct ManagedGatewayRuntimeSettings {
  std::string telegram_chat_ids{};
  std::string telegram_allowed_users{};
  std::optional<std::string> telegram_bot_token{};
  std::string discord_channel_ids{};
  std::string discord_allowed_users{};
  std::optional<std::string> discord_bot_token{};
  std::optional<std::string> email_address{};
  std::optional<std::string> email_password{};
  std::optional<std::string> imap_host{};
  std::optional<std::string> imap_port{};
  std::optional<std::string> smtp_host{};
  std::optional<std::string> smtp_port{};

  // Gathered in field order; the first conflict is the error.
  static std::expected<ManagedGatewayRuntimeSettings, ProvisionerError> from_input(
      const std::vector<GatewayInput>& gateways);

  bool operator==(const ManagedGatewayRuntimeSettings&) const = default;
};

struct ManagedRuntimeEntry {
  std::string key{};
  std::string value{};

  bool operator==(const ManagedRuntimeEntry&) const = default;
};

using ManagedRuntimeEntries = std::vector<ManagedRuntimeEntry>;

// The blocked message for enabled gateways of kinds the runtime cannot
// activate yet; nothing when every enabled gateway is supported.
std::optional<std::string> unsupported_gateway_kinds_message(const std::vector<GatewayInput>& gateways);

// The nine base entries, then the provider's entries.
std::expected<ManagedRuntimeEntries, ProvisionerError> managed_runtime_config_entries(
    const ProvisioningInput& input, const LlmProviderInput& provider, const ManagedGatewayRuntimeSettings& settings);

// All nineteen environment entries, every one written each time so a stale
// value from an earlier configuration is cleared. Holds secrets.
ManagedRuntimeEntries managed_runtime_secret_entries(const ManagedGatewayRuntimeSettings& settings,
                                                     const LlmProviderInput& provider);

OperationResult materialize_managed_runtime_config(const Provisioner& provisioner, const ProvisioningInput& input);

}  // namespace tovi::provisioner
