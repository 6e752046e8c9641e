/*
 * Builds the router for the local API. Each endpoint is registered with its method, path, and body
 * kind (none, JSON, or optional JSON), plus an adapter. plain_handler passes the request as it is,
 * while json_handler<T> decodes the body into T first. Some endpoints build their own handlers
 * from the service.
 */
#include "local_api/routes.hpp"

#include "local_api/device/cloud_config.hpp"
#include "local_api/device/device_status.hpp"
#include "local_api/setup/draft_handlers.hpp"
#include "local_api/setup/draft_json.hpp"
#include "local_api/handler_adapters.hpp"
#include "local_api/health.hpp"
#include "local_api/http/static_files.hpp"
#include "local_api/setup/options.hpp"
#include "local_api/install/checkpoints_view.hpp"
#include "local_api/install/install_start.hpp"
#include "local_api/install/progress_handlers.hpp"
#include "local_api/recovery/factory_reset.hpp"
#include "local_api/recovery/runtime_cleanup.hpp"
#include "local_api/troubleshooting/diagnostics.hpp"
#include "local_api/troubleshooting/service_restart.hpp"

namespace tovi::api {

Router router(const LocalApiService& service) {
  Router r;
  // Keep this in the order of the API's route table.
  r.add("GET", "/healthz", BodyKind::None, plain_handler(service, health_check));
  r.add("GET", "/api/v1/device/status", BodyKind::None, plain_handler(service, get_device_status));
  r.add("GET", "/api/v1/troubleshooting/diagnostics", BodyKind::None, get_troubleshooting_diagnostics(service));
  r.add("GET", "/api/v1/troubleshooting/export", BodyKind::None, get_troubleshooting_export(service));
  r.add("POST", "/api/v1/troubleshooting/restart-service", BodyKind::Json,
        post_restart_troubleshooting_service(service));
  r.add("GET", "/api/v1/options/gateways", BodyKind::None, plain_handler(service, get_gateway_options));
  r.add("GET", "/api/v1/options/llm-providers", BodyKind::None, plain_handler(service, get_llm_provider_options));
  r.add("GET", "/api/v1/setup/draft", BodyKind::None, plain_handler(service, get_setup_draft));
  r.add("PUT", "/api/v1/setup/draft", BodyKind::Json, json_handler<SetupDraftRequest>(service, put_setup_draft));
  r.add("GET", "/api/v1/install/progress", BodyKind::None, plain_handler(service, get_install_progress));
  r.add("GET", "/api/v1/install/checkpoints", BodyKind::None, plain_handler(service, get_install_checkpoints));
  r.add("GET", "/api/v1/install/progress/stream", BodyKind::None,
        plain_handler(service, stream_install_progress));
  // OptionalJson: install start is accepted with or without a body.
  r.add("POST", "/api/v1/install/start", BodyKind::OptionalJson, plain_handler(service, post_install_start));
  r.add("POST", "/api/v1/recovery/clear-staged-config", BodyKind::None,
        plain_handler(service, post_clear_staged_config));
  r.add("POST", "/api/v1/recovery/runtime-cleanup", BodyKind::Json,
        json_handler<RuntimeCleanupRequest>(service, post_runtime_cleanup));
  r.add("POST", "/api/v1/recovery/factory-reset", BodyKind::Json,
        json_handler<FactoryResetRequest>(service, post_factory_reset));
  r.add("GET", "/api/v1/cloud/config", BodyKind::None, plain_handler(service, get_cloud_config));
  r.add("PUT", "/api/v1/cloud/config", BodyKind::Json, put_cloud_config(service));

  // Without a setup UI directory there is no fallback, and only the routes above are answered.
  if (const auto& dir = service.setup_ui_dir()) {
    // The directory is copied into the handler, which then serves files from it.
    r.set_fallback(answer_now([root = *dir](HttpRequest& request) { return serve_static(root, request); }));
  }
  return r;
}

}  // namespace tovi::api
