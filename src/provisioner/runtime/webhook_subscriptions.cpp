/*
 * Builds the Hermes webhook routes from the enabled "webhook" gateways and writes them as one JSON
 * file. managed_webhook_subscriptions checks each gateway's route name, secret, delivery and
 * deliver_only through the helpers, stopping at the first error. It keys the routes by normalized
 * name, so duplicates are rejected. write_managed_webhook_subscriptions then saves the JSON, or
 * deletes the file when there is no route, so the file follows the current gateways. Nothing on
 * disk changes when validation fails.
 */
#include "provisioner/runtime/webhook_subscriptions.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/runtime/gateway_settings.hpp"

namespace tovi::provisioner {

namespace {

// ASCII only: uppercase letters and any byte outside a–z and 0–9, including UTF-8, are rejected.
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

ProvisionerError message(std::string text) { return ProvisionerError::message(std::move(text)); }

// deliver_extra and deliver_only are added only when non-empty or true. A plain log route
// therefore holds exactly description, events, secret, prompt and deliver.
json::Json subscriptions_json(const ManagedWebhookSubscriptions& subscriptions) {
  json::Json root = json::Json::object();
  for (const auto& [name, route] : subscriptions) {
    json::Json entry = json::Json::object();
    entry["description"] = route.description;
    entry["events"] = route.events;
    entry["secret"] = route.secret;
    entry["prompt"] = route.prompt;
    entry["deliver"] = route.deliver;
    if (!route.deliver_extra.empty()) {
      json::Json extra = json::Json::object();
      for (const auto& [key, value] : route.deliver_extra) extra[key] = value;
      entry["deliver_extra"] = std::move(extra);
    }
    if (route.deliver_only) entry["deliver_only"] = true;
    root[name] = std::move(entry);
  }
  return root;
}

}  // namespace

// Trims first, then checks. "  my-hook " gives "my-hook". "My-hook", "-hook", "_hook" and an empty
// or all-space value are rejected.
std::expected<std::string, ProvisionerError> normalize_webhook_route_name(std::string_view value) {
  const std::string_view name = common::trim(value);
  bool valid = !name.empty() && is_lower_or_digit(name.front());
  for (std::size_t i = 1; valid && i < name.size(); ++i) {
    valid = is_lower_or_digit(name[i]) || name[i] == '-' || name[i] == '_';
  }
  if (!valid) {
    return std::unexpected(message(
        "webhook route_name must start with a lowercase letter or digit and then use only lowercase letters, "
        "digits, '-' or '_'"));
  }
  return std::string(name);
}

std::expected<std::string, ProvisionerError> webhook_delivery_kind(const StringMap& settings) {
  const auto deliver = setting_value(settings, "deliver");
  if (!deliver) return "log";
  // The comparison is exact, so "Telegram" is rejected rather than folded.
  if (*deliver == "log" || *deliver == "telegram" || *deliver == "discord") return *deliver;
  return std::unexpected(message("webhook deliver must be one of 'log', 'telegram', or 'discord'"));
}

std::expected<ManagedWebhookDelivery, ProvisionerError> managed_webhook_delivery(
    const std::vector<GatewayInput>& gateways, const StringMap& settings) {
  auto kind = webhook_delivery_kind(settings);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // A log delivery needs no gateway and carries no deliver_extra.
  if (*kind == "log") return ManagedWebhookDelivery{.deliver = "log", .description = "log the response locally"};

  const bool telegram = *kind == "telegram";
  const std::string_view key = telegram ? "chat_id" : "channel_id";
  // Only enabled gateways of the same kind are consulted, and an error from unique_gateway_setting
  // is passed on unchanged. An empty optional leads to the error below, which names the platform
  // and the key.
  auto target = unique_gateway_setting(enabled_gateways_of_kind(gateways, *kind), key);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!target->has_value()) {
    return std::unexpected(message(telegram
                                       ? "webhook delivery target 'telegram' requires an enabled Telegram gateway "
                                         "with chat_id"
                                       : "webhook delivery target 'discord' requires an enabled Discord gateway "
                                         "with channel_id"));
  }
  // The target is stored under "chat_id" for Discord too, even though it was read from channel_id.
  return ManagedWebhookDelivery{
      .deliver = *kind,
      .description = telegram ? "forward the response to the staged Telegram chat"
                              : "forward the response to the staged Discord channel",
      .deliver_extra = {{"chat_id", std::move(**target)}}};
}

std::expected<bool, ProvisionerError> webhook_deliver_only_enabled(const StringMap& settings) {
  const auto value = setting_value(settings, "deliver_only");
  // Only "true" turns it on, and only with a telegram or discord delivery. deliver is checked
  // again here, so an invalid deliver also fails this call.
  if (!value || *value == "false") return false;
  if (*value != "true") return std::unexpected(message("webhook deliver_only must be 'true' or 'false' when provided"));
  auto kind = webhook_delivery_kind(settings);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == "log") {
    return std::unexpected(message("webhook deliver_only requires deliver to be 'telegram' or 'discord', not 'log'"));
  }
  return true;
}

std::vector<std::string> webhook_event_filters(const StringMap& settings) {
  const auto it = settings.find("events");
  if (it == settings.end()) return {};
  return split_gateway_list(it->second);
}

std::expected<ManagedWebhookSubscriptions, ProvisionerError> managed_webhook_subscriptions(
    const std::vector<GatewayInput>& gateways) {
  ManagedWebhookSubscriptions routes;
  // Each gateway is checked in turn: route name, duplicate, secret, delivery, then deliver_only.
  // The first failure discards every route, so one bad gateway means no routes at all.
  for (const GatewayInput* gateway : enabled_gateways_of_kind(gateways, "webhook")) {
    auto field = required_gateway_field(gateway->settings, "route_name");
    if (!field) return std::unexpected(std::move(field.error()));
    auto name = normalize_webhook_route_name(*field);
    if (!name) return std::unexpected(std::move(name.error()));
    // Duplicates are found after trimming, so " hook" and "hook" collide.
    if (routes.contains(*name)) {
      return std::unexpected(message(fmt::format(
          "Managed runtime materialization currently supports webhook route names only once. Duplicate route '{}'.",
          *name)));
    }
    auto secret = required_gateway_field(gateway->secrets, "secret");
    if (!secret) return std::unexpected(std::move(secret.error()));
    auto delivery = managed_webhook_delivery(gateways, gateway->settings);
    if (!delivery) return std::unexpected(std::move(delivery.error()));
    auto deliver_only = webhook_deliver_only_enabled(gateway->settings);
    if (!deliver_only) return std::unexpected(std::move(deliver_only.error()));

    // The description quotes the gateway id, not the route name. A missing prompt becomes an empty
    // string.
    routes.emplace(std::move(*name),
                   ManagedWebhookSubscription{
                       .description = fmt::format("tovi staged webhook route '{}'", gateway->id),
                       .events = webhook_event_filters(gateway->settings),
                       .secret = std::move(*secret),
                       .prompt = setting_value(gateway->settings, "prompt").value_or(""),
                       .deliver = std::move(delivery->deliver),
                       .deliver_extra = std::move(delivery->deliver_extra),
                       .deliver_only = *deliver_only,
                   });
  }
  return routes;
}

std::string webhook_subscriptions_text(const ManagedWebhookSubscriptions& subscriptions) {
  return json::to_pretty(subscriptions_json(subscriptions));
}

std::expected<void, ProvisionerError> write_managed_webhook_subscriptions(const ProvisionerPaths& paths,
                                                                          const std::vector<GatewayInput>& gateways) {
  auto routes = managed_webhook_subscriptions(gateways);
  if (!routes) return std::unexpected(std::move(routes.error()));
  const auto file = paths.runtime_webhook_subscriptions_path();
  if (routes->empty()) {
    // A missing file is already the wanted state. unlink, not remove: an
    // (empty) directory of that name is not a routes file to throw away.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(ProvisionerError::io_errno(errno));
    return {};
  }
  // The file is rewritten in full on each call, so routes of gateways that were disabled drop out.
  return save_json(file, subscriptions_json(*routes));
}

}  // namespace tovi::provisioner
