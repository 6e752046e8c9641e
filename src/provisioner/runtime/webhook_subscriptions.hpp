#pragma once

// The routes of the Hermes webhook listener: one per enabled "webhook"
// gateway, handed to Hermes as webhook_subscriptions.json in its data
// directory. The file holds the routes' shared secrets.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/inputs.hpp"
#include "provisioner/paths.hpp"

namespace tovi::provisioner {

// Where a route's response goes.
struct ManagedWebhookDelivery {
  // "log", "telegram" or "discord".
  std::string deliver{};
  // A phrase for the user ("log the response locally"); not written to the file.
  std::string description{};
  // {"chat_id": target} for "telegram" and "discord".
  StringMap deliver_extra{};

  bool operator==(const ManagedWebhookDelivery&) const = default;
};

struct ManagedWebhookSubscription {
  std::string description{};
  std::vector<std::string> events{};
  std::string secret{};
  std::string prompt{};
  std::string deliver{};
  // Written only when not empty.
  StringMap deliver_extra{};
  // Written only when true.
  bool deliver_only = false;

  bool operator==(const ManagedWebhookSubscription&) const = default;
};

// Route name -> route, in byte order of the names.
using ManagedWebhookSubscriptions = std::map<std::string, ManagedWebhookSubscription>;

// The trimmed name: a lowercase ASCII letter or digit, then lowercase ASCII
// letters, digits, "-" or "_". Never case-folded.
std::expected<std::string, ProvisionerError> normalize_webhook_route_name(std::string_view value);

// Setting `deliver`: "log" when missing, else exactly "log", "telegram" or "discord".
std::expected<std::string, ProvisionerError> webhook_delivery_kind(const StringMap& settings);

// The delivery of a webhook with these settings; a Telegram or Discord target
// is the single chat or channel of the enabled gateways of that platform.
std::expected<ManagedWebhookDelivery, ProvisionerError> managed_webhook_delivery(
    const std::vector<GatewayInput>& gateways, const StringMap& settings);

// Setting `deliver_only`: false when missing, exactly "true" or "false"
// otherwise, and "true" only with a delivery other than "log".
std::expected<bool, ProvisionerError> webhook_deliver_only_enabled(const StringMap& settings);

// Setting `events` as a sorted list without duplicates; empty when missing.
std::vector<std::string> webhook_event_filters(const StringMap& settings);

// The routes of every enabled webhook gateway; the first error stops.
std::expected<ManagedWebhookSubscriptions, ProvisionerError> managed_webhook_subscriptions(
    const std::vector<GatewayInput>& gateways);

// The file's text: pretty JSON, two spaces, no trailing newline.
std::string webhook_subscriptions_text(const ManagedWebhookSubscriptions& subscriptions);

// Writes the routes file atomically (mode 0640), or removes it (a file or a
// link, never a directory) when there is no route. Nothing is touched when a
// route is invalid.
std::expected<void, ProvisionerError> write_managed_webhook_subscriptions(const ProvisionerPaths& paths,
                                                                          const std::vector<GatewayInput>& gateways);

}  // namespace tovi::provisioner
