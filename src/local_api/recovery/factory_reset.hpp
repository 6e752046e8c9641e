#pragma once

// Factory reset: the staged setup and the bootstrap state go, the BLE
// onboarding service starts over and writes a fresh state file, and on request
// the Wi-Fi settings the appliance manages go too.

#include <string>

#include "common/json.hpp"
#include "local_api/http/http_types.hpp"
#include "local_api/recovery/runners.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

struct FactoryResetRequest {
  bool wipe_network_config = false;
  bool force_clear_wpa_supplicant = false;
};

// The text that marks a wpa_supplicant configuration as written by the appliance.
inline constexpr std::string_view kManagedWpaMarker = "# tovi-hermes managed";
// The appliance's NetworkManager connection.
inline constexpr std::string_view kNetworkConnectionName = "tovi-hermes";

// POST /api/v1/recovery/factory-reset
HttpResponse post_factory_reset(const LocalApiService& service, const HttpRequest& request,
                                FactoryResetRequest body);

// The work after the delay. Ends through `done`: the wait for the new state
// file is a chain of timers, checked at once and then every 200 ms.
void perform_factory_reset(const LocalApiService& service, const FactoryResetRequest& r, ActionDone done);

// The network part: the NetworkManager connection and profile, and the
// wpa_supplicant configuration when it is the appliance's (or when forced).
std::expected<void, FactoryResetError> clear_network_config(const LocalApiService& service,
                                                            const FactoryResetRequest& r);

}  // namespace tovi::api

template <>
struct tovi::json::Decoder<tovi::api::FactoryResetRequest> {
  static tovi::api::FactoryResetRequest decode(const Node& n);
};
