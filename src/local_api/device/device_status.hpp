#pragma once

// What the setup interface shows about the device before and after setup.

#include <expected>
#include <optional>
#include <string>

#include "common/bootstrap_state.hpp"
#include "local_api/api_error.hpp"
#include "local_api/http/http_types.hpp"
#include "local_api/install/progress.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

struct DeviceStatusResponse {
  std::optional<common::BootstrapState> bootstrap_state = std::nullopt;
  std::optional<std::string> local_hostname = std::nullopt;
  bool staged_draft_present = false;
  InstallProgress install_progress = {};
  bool setup_token_required = false;
};

void to_json(json::Json& j, const DeviceStatusResponse& v);

// The bootstrap state with `setup_complete` reported false while a run is
// going on or the draft changed after setup completed; the file is not touched.
std::expected<DeviceStatusResponse, ApiError> build_device_status_response(const LocalApiService& service);

// The trimmed content of the host name file, when readable and not blank.
std::optional<std::string> current_local_hostname(const LocalApiService& service);

HttpResponse get_device_status(const LocalApiService& service, const HttpRequest& request);

}  // namespace tovi::api
