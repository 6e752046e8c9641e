#pragma once

// GET /api/v1/install/checkpoints: which provisioning steps are recorded as
// done for the current draft. The same list feeds the troubleshooting views.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "local_api/http/http_types.hpp"
#include "local_api/service.hpp"

namespace tovi::api {

struct InstallCheckpointView {
  std::string name;
  std::string label;
  bool completed = false;
  // Null when not completed.
  std::optional<std::uint64_t> completed_at_unix;

  bool operator==(const InstallCheckpointView&) const = default;
};

void to_json(json::Json& j, const InstallCheckpointView& v);

struct CollectedCheckpoints {
  std::vector<InstallCheckpointView> checkpoints;
  // Why the list is empty, when it is.
  std::optional<std::string> note;
};

// Never fails: every problem becomes an empty list with a note.
CollectedCheckpoints collect_install_checkpoints(const LocalApiService& service);

// 200 with all eleven steps in run order, or [] when no draft is stored.
HttpResponse get_install_checkpoints(const LocalApiService& service, const HttpRequest& request);

}  // namespace tovi::api
