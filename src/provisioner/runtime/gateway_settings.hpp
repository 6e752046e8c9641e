#pragma once

// Readers of the gateways' settings and secrets, shared by the gateway
// validation, the webhook routes and the managed runtime configuration.
// Values are trimmed; a value that is blank after trimming counts as missing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"

namespace tovi::provisioner {

// Gateways of one platform, in input order; they point into the input.
using GatewayRefs = std::vector<const GatewayInput*>;

// The enabled gateways whose kind is exactly `kind`.
GatewayRefs enabled_gateways_of_kind(const std::vector<GatewayInput>& gateways, std::string_view kind);

// A list setting split at ",", line feeds and carriage returns, pieces
// trimmed, empty ones dropped, sorted in byte order without duplicates.
std::vector<std::string> split_gateway_list(std::string_view text);

// The trimmed value of `key`, or "gateway validation requires '{key}'".
std::expected<std::string, ProvisionerError> required_gateway_field(const StringMap& map, std::string_view key);

// `sender_email` when the key is present (blank is an error, not a reason to
// fall back), else the older `sender` the same way, else
// "gateway validation requires either 'sender_email' or legacy 'sender'".
std::expected<std::string, ProvisionerError> email_sender_address(const StringMap& settings);

// The one distinct value of setting `key` across `gateways`: nothing when none
// has it, an error when they disagree.
std::expected<std::optional<std::string>, ProvisionerError> unique_gateway_setting(const GatewayRefs& gateways,
                                                                                   std::string_view key);
// The same over the secrets.
std::expected<std::optional<std::string>, ProvisionerError> unique_gateway_secret(const GatewayRefs& gateways,
                                                                                  std::string_view key);
// The same over the sender addresses; gateways without a usable one are skipped.
std::expected<std::optional<std::string>, ProvisionerError> unique_gateway_email_address(
    const GatewayRefs& gateways);

// Every value of setting `key`, sorted, without duplicates, joined with ",".
std::string collect_gateway_setting_values(const GatewayRefs& gateways, std::string_view key);
// Every piece of every `allowed_users` list, sorted, without duplicates, joined with ",".
std::string collect_gateway_list_setting_values(const GatewayRefs& gateways);

}  // namespace tovi::provisioner
