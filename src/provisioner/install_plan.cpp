/*
 * Builds the non-secret install plan from the provisioning input and writes it to disk as JSON.
 * build_install_plan copies the device name, timezone, gateways and the provider's kind and
 * settings into an InstallPlan. It stamps the plan with the draft fingerprint and the current
 * time, then lists the steps. write_install_plan turns that plan into a JSON object field by field
 * and passes it to save_json. llm_provider_plan_json supplies the provider part and is shared with
 * the configuration preview.
 */
#include "provisioner/install_plan.hpp"

#include "common/clock.hpp"
#include "common/json.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/plan_json.hpp"
#include "provisioner/steps.hpp"

namespace tovi::provisioner {

using json::Json;

std::optional<LlmProviderPlan> provider_plan(const ProvisioningInput& input) {
  // With no provider in the input the optional stays empty, and llm_provider_plan_json later
  // writes it as JSON null.
  if (!input.llm_provider) return std::nullopt;
  return LlmProviderPlan{.kind = input.llm_provider->kind, .settings = input.llm_provider->settings};
}

InstallPlan build_install_plan(const ProvisioningInput& input, std::uint64_t fingerprint) {
  InstallPlan plan;
  plan.draft_fingerprint = fingerprint;
  // The time is read here, so two plans built from the same input in different seconds compare
  // unequal.
  plan.generated_at_unix = common::now_unix_seconds();
  plan.device_name = input.device_name;
  plan.timezone = input.timezone;
  for (const auto& g : input.gateways) {
    plan.gateways.push_back(
        GatewayPlan{.id = g.id, .kind = g.kind, .enabled = g.enabled, .settings = g.settings});
  }
  plan.llm_provider = provider_plan(input);
  // Every step of kAllSteps is listed in its order, whichever steps this run will actually
  // execute.
  for (const auto step : kAllSteps) {
    plan.planned_steps.push_back(PlannedStep{.id = std::string(checkpoint_key(step)),
                                             .label = std::string(step_label(step)),
                                             .detail = std::string(progress_detail(step))});
  }
  return plan;
}

Json llm_provider_plan_json(const std::optional<LlmProviderPlan>& plan) {
  // An absent provider becomes JSON null, not an empty object.
  if (!plan) return nullptr;
  Json j = Json::object();
  j["kind"] = plan->kind;
  j["settings"] = plan->settings;
  return j;
}

std::expected<void, ProvisionerError> write_install_plan(const std::filesystem::path& path,
                                                         const InstallPlan& plan) {
  Json j = Json::object();
  j["version"] = plan.version;
  j["draft_fingerprint"] = plan.draft_fingerprint;
  j["generated_at_unix"] = plan.generated_at_unix;
  j["device_name"] = json::or_null(plan.device_name);
  j["timezone"] = json::or_null(plan.timezone);
  Json gateways = Json::array();
  for (const auto& g : plan.gateways) {
    Json gj = Json::object();
    gj["id"] = g.id;
    gj["kind"] = g.kind;
    gj["enabled"] = g.enabled;
    gj["settings"] = g.settings;
    gateways.push_back(std::move(gj));
  }
  j["gateways"] = std::move(gateways);
  j["llm_provider"] = llm_provider_plan_json(plan.llm_provider);
  Json steps = Json::array();
  for (const auto& s : plan.planned_steps) {
    Json sj = Json::object();
    sj["id"] = s.id;
    sj["label"] = s.label;
    sj["detail"] = s.detail;
    steps.push_back(std::move(sj));
  }
  j["planned_steps"] = std::move(steps);
  // The plan is on disk only when save_json succeeds; its result is returned as it stands.
  return save_json(path, j);
}

}  // namespace tovi::provisioner
