#pragma once

// JSON form shared by the install plan and the configuration preview.

#include <optional>

#include "common/json.hpp"
#include "provisioner/install_plan.hpp"

namespace tovi::provisioner {

// {"kind": ..., "settings": {...}} or null.
json::Json llm_provider_plan_json(const std::optional<LlmProviderPlan>& plan);

}  // namespace tovi::provisioner
