#include "local_api/routes.hpp"

#include "local_api/handler_adapters.hpp"
#include "local_api/health.hpp"
#include "local_api/http/static_files.hpp"
#include "local_api/progress_handlers.hpp"

namespace tovi::api {

Router router(const LocalApiService& service) {
  Router r;
  // Keep this in the order of the API's route table.
  r.add("GET", "/healthz", BodyKind::None, plain_handler(service, health_check));
  r.add("GET", "/api/v1/install/progress", BodyKind::None, plain_handler(service, get_install_progress));
  r.add("GET", "/api/v1/install/progress/stream", BodyKind::None,
        plain_handler(service, stream_install_progress));

  if (const auto& dir = service.setup_ui_dir()) {
    r.set_fallback(answer_now([root = *dir](HttpRequest& request) { return serve_static(root, request); }));
  }
  return r;
}

}  // namespace tovi::api
