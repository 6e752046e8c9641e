/*
 * Builds the preview of the Hermes configuration from the input and writes it as pretty JSON.
 * Runtime fields, each gateway's kind and settings, and the provider plan are copied. Gateway
 * secrets and the enabled flag are not copied. The written object follows the struct field by
 * field, and gateways come out sorted by id because they are held in a std::map.
 */
#include "provisioner/config_preview.hpp"

#include "common/clock.hpp"
#include "common/json.hpp"
#include "provisioner/file_writers.hpp"
#include "provisioner/plan_json.hpp"

namespace tovi::provisioner {

using json::Json;

HermesConfigPreview build_config_preview(const ProvisioningInput& input, std::uint64_t fingerprint) {
  HermesConfigPreview preview;
  preview.draft_fingerprint = fingerprint;
  // The time is read here, so two previews of the same draft share draft_fingerprint but can
  // differ in this field.
  preview.generated_at_unix = common::now_unix_seconds();
  if (input.device_name) preview.runtime["device_name"] = *input.device_name;
  if (input.timezone) preview.runtime["timezone"] = *input.timezone;
  // A repeated id keeps its last gateway, as a map does.
  for (const auto& g : input.gateways) {
    preview.gateways.insert_or_assign(g.id, GatewayPreview{.kind = g.kind, .settings = g.settings});
  }
  preview.llm_provider = provider_plan(input);
  return preview;
}

std::expected<void, ProvisionerError> write_config_preview(const std::filesystem::path& path,
                                                           const HermesConfigPreview& preview) {
  Json j = Json::object();
  j["version"] = preview.version;
  j["draft_fingerprint"] = preview.draft_fingerprint;
  j["generated_at_unix"] = preview.generated_at_unix;
  j["runtime"] = preview.runtime;
  Json gateways = Json::object();
  for (const auto& [id, g] : preview.gateways) {
    Json gj = Json::object();
    gj["kind"] = g.kind;
    gj["settings"] = g.settings;
    gateways[id] = std::move(gj);
  }
  j["gateways"] = std::move(gateways);
  j["llm_provider"] = llm_provider_plan_json(preview.llm_provider);
  // save_json gives the parent directory mode 0750 and the file mode 0640.
  return save_json(path, j);
}

}  // namespace tovi::provisioner
