/*
 * Reads the gateways' settings and secrets for the managed runtime. enabled_gateways_of_kind picks
 * out one platform's gateways. The readers then either merge every value into a sorted,
 * comma-joined list, or require all the gateways to agree on a single value. Both kinds of reader
 * go through std::set, so duplicates collapse and the output follows byte order rather than input
 * order. The unique readers share unique_value and differ only in which field their lambda reads
 * and in the conflict message they report.
 */
#include "provisioner/runtime/gateway_settings.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tovi::provisioner {

namespace {

// Puts a comma between values but not before the first one; an empty set gives an empty string.
std::string join(const std::set<std::string>& values) {
  std::string out;
  for (const auto& value : values) {
    if (!out.empty()) out += ',';
    out += value;
  }
  return out;
}

using ValueReader = std::function<std::optional<std::string>(const GatewayInput&)>;

// Gateways whose reader yields nothing are skipped. Equal values collapse in the set, so tokens
// "a" and "a" give "a", while "a" and "b" give the conflict error.
std::expected<std::optional<std::string>, ProvisionerError> unique_value(const GatewayRefs& gateways,
                                                                         const ValueReader& read,
                                                                         std::string_view conflict) {
  std::set<std::string> values;
  for (const GatewayInput* gateway : gateways) {
    if (auto value = read(*gateway)) values.insert(std::move(*value));
  }
  if (values.empty()) return std::nullopt;
  if (values.size() > 1) return std::unexpected(ProvisionerError::message(std::string(conflict)));
  return *values.begin();
}

}  // namespace

GatewayRefs enabled_gateways_of_kind(const std::vector<GatewayInput>& gateways, std::string_view kind) {
  GatewayRefs out;
  for (const auto& gateway : gateways) {
    // The result holds addresses of elements of `gateways`, so they stay valid only while that
    // vector is neither destroyed nor resized.
    if (gateway.enabled && gateway.kind == kind) out.push_back(&gateway);
  }
  return out;
}

std::vector<std::string> split_gateway_list(std::string_view text) {
  std::set<std::string> pieces;
  while (!text.empty()) {
    // When no separator remains, find returns npos and min clamps end to the text size, so the
    // last piece is the whole rest. For example, "bob, alice\n\nbob" yields the pieces "bob",
    // "alice", "" (dropped) and "bob", which end as {alice, bob}.
    const std::size_t end = std::min(text.find_first_of(",\n\r"), text.size());
    const std::string_view piece = common::trim(text.substr(0, end));
    if (!piece.empty()) pieces.emplace(piece);
    // end + 1 skips the separator. On the last piece end equals the size, and min keeps the
    // removal inside the text.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return {pieces.begin(), pieces.end()};
}

std::expected<std::string, ProvisionerError> required_gateway_field(const StringMap& map, std::string_view key) {
  if (auto value = setting_value(map, key)) return std::move(*value);
  return std::unexpected(ProvisionerError::message(fmt::format("gateway validation requires '{}'", key)));
}

std::expected<std::string, ProvisionerError> email_sender_address(const StringMap& settings) {
  // A present key ends the search whether or not its value is usable, so a blank sender_email is
  // still an error even when sender is filled.
  for (const std::string_view key : {"sender_email", "sender"}) {
    if (!settings.contains(std::string(key))) continue;
    if (auto value = setting_value(settings, key)) return std::move(*value);
    break;
  }
  return std::unexpected(
      ProvisionerError::message("gateway validation requires either 'sender_email' or legacy 'sender'"));
}

std::expected<std::optional<std::string>, ProvisionerError> unique_gateway_setting(const GatewayRefs& gateways,
                                                                                   std::string_view key) {
  return unique_value(
      gateways, [key](const GatewayInput& gateway) { return setting_value(gateway.settings, key); },
      fmt::format("Managed runtime materialization currently supports at most one unique {} setting per "
                  "gateway platform.",
                  key));
}

std::expected<std::optional<std::string>, ProvisionerError> unique_gateway_secret(const GatewayRefs& gateways,
                                                                                  std::string_view key) {
  return unique_value(
      gateways, [key](const GatewayInput& gateway) { return setting_value(gateway.secrets, key); },
      fmt::format("Managed runtime materialization currently supports at most one unique {} secret per "
                  "gateway platform.",
                  key));
}

std::expected<std::optional<std::string>, ProvisionerError> unique_gateway_email_address(
    const GatewayRefs& gateways) {
  return unique_value(
      gateways,
      [](const GatewayInput& gateway) -> std::optional<std::string> {
        // A gateway's missing-address error is dropped here, so only disagreement between
        // addresses makes this reader fail.
        auto address = email_sender_address(gateway.settings);
        if (!address) return std::nullopt;
        return std::move(*address);
      },
      "Managed runtime materialization currently supports at most one unique email inbox address per gateway "
      "platform.");
}

std::string collect_gateway_setting_values(const GatewayRefs& gateways, std::string_view key) {
  std::set<std::string> values;
  for (const GatewayInput* gateway : gateways) {
    if (auto value = setting_value(gateway->settings, key)) values.insert(std::move(*value));
  }
  return join(values);
}

std::string collect_gateway_list_setting_values(const GatewayRefs& gateways) {
  std::set<std::string> values;
  for (const GatewayInput* gateway : gateways) {
    // allowed_users is read raw and then split, so each piece is trimmed on its own. For example,
    // the lists "u1,u2" and "u2\nu3" give "u1,u2,u3".
    const auto it = gateway->settings.find("allowed_users");
    if (it == gateway->settings.end()) continue;
    for (auto& piece : split_gateway_list(it->second)) values.insert(std::move(piece));
  }
  return join(values);
}

}  // namespace tovi::provisioner
