#pragma once

// Whether a stored draft describes something that can be installed. Saving
// only checks formats; this runs before provisioning starts.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "local_api/api_error.hpp"
#include "local_api/setup/draft_store.hpp"

namespace tovi::api {

enum class WebhookDelivery { Log, Telegram, Discord };

// Nothing, or a 400 naming the gateway or the provider and the key at fault.
std::expected<void, ApiError> validate_install_bundle(const SetupDraftBundle& bundle);

// Every required setting (in order) before any required secret; a value that
// is only whitespace is missing.
std::expected<void, ApiError> validate_required_fields(std::span<const std::string_view> settings_keys,
                                                       std::span<const std::string_view> secret_keys,
                                                       const StringMap& settings, const StringMap& secrets,
                                                       std::string_view label);

// The webhook's "deliver" setting; blank or absent means log.
std::expected<WebhookDelivery, ApiError> webhook_delivery_kind(const StringMap& settings, std::string_view label);

}  // namespace tovi::api
