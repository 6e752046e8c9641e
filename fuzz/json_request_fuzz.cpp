// Every JSON request body the service decodes. The first byte picks the
// decoder; the rest is the body. Bodies whose decoder is private to its
// handler go through that handler.

#include <cstdlib>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "local_api/device/cloud_config.hpp"
#include "local_api/http/json_body.hpp"
#include "local_api/install/install_start.hpp"
#include "local_api/setup/draft_json.hpp"
#include "local_api/setup/draft_store.hpp"
#include "local_api/troubleshooting/service_restart.hpp"

namespace {

using namespace tovi;

api::LocalApiService& service() {
  static api::LocalApiService s = [] {
    api::LocalApiService made = fuzz::make_service(fuzz::scratch_root() / "json");
    fuzz::stage_ready_draft(made);
    return made;
  }();
  return s;
}

api::HttpRequest json_request(std::string method, std::string path, std::string_view body) {
  return fuzz::writing_request(std::move(method), std::move(path), std::string(body));
}

// A refusal is plain text with one of the body statuses, never a crash.
void check_refusal(const api::HttpResponse& r) {
  if (r.status != 400 && r.status != 413 && r.status != 415 && r.status != 422) std::abort();
}

template <class T>
void decode_only(std::string_view body) {
  auto request = json_request("PUT", "/", body);
  auto decoded = api::decode_json_body<T>(request);
  if (!decoded) check_refusal(decoded.error());
}

void setup_draft(std::string_view body) {
  auto request = json_request("PUT", "/api/v1/setup/draft", body);
  auto decoded = api::decode_json_body<api::SetupDraftRequest>(request);
  if (!decoded) return check_refusal(decoded.error());
  if (!api::validate_setup_draft_request(*decoded)) return;
  // What a save would store and show, without writing.
  api::SetupDraftRecord record;
  record.device_name = decoded->device_name;
  record.timezone = decoded->timezone;
  for (const auto& g : decoded->gateways) record.gateways.push_back({g.id, g.kind, g.enabled, g.settings});
  if (decoded->llm_provider) record.llm_provider = api::LlmProviderDraftStored{decoded->llm_provider->kind,
                                                                                decoded->llm_provider->settings};
  (void)json::to_compact(json::Json(api::build_setup_view(record, api::SetupSecretsRecord{})));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader in(data, size);
  const std::uint8_t choice = in.byte();
  const std::string_view body = in.rest();
  switch (choice % 7) {
    case 0: setup_draft(body); break;
    case 1: decode_only<api::GatewayDraftRequest>(body); break;
    case 2: decode_only<api::LlmProviderDraftRequest>(body); break;
    case 3: {
      auto request = json_request("PUT", "/api/v1/cloud/config", body);
      (void)fuzz::run_handler(api::put_cloud_config(service()), request);
      break;
    }
    case 4: {
      auto request = json_request("POST", "/api/v1/install/start", body);
      // The service is kept busy: a body that is read ends in 409 like any other.
      const api::HttpResponse r = api::post_install_start(service(), request);
      if (r.status != 409) std::abort();
      break;
    }
    case 5: {
      // The syntax layer alone, and writing back what it read.
      auto doc = json::parse(body);
      if (doc) (void)json::to_pretty(doc->root);
      break;
    }
    case 6: decode_only<api::TroubleshootingServiceRestartRequest>(body); break;
  }
  return 0;
}
