// Every state file the service and the engine read back. The first byte picks
// the file; the rest is its contents (the draft and its secrets, two files,
// are separated by a NUL). Each file is read by its loader and then by the
// handler that shows it, on a service under a scratch directory; the files of
// the appliance's other services are read by the summaries that show them.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/bootstrap_state.hpp"
#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "local_api/device/cloud_config.hpp"
#include "local_api/device/device_status.hpp"
#include "local_api/install/checkpoints_view.hpp"
#include "local_api/install/progress.hpp"
#include "local_api/setup/draft_handlers.hpp"
#include "local_api/setup/readiness.hpp"
#include "local_api/troubleshooting/cloud_bridge.hpp"
#include "local_api/troubleshooting/runtime_files.hpp"
#include "local_api/troubleshooting/runtime_health.hpp"
#include "local_api/troubleshooting/update_summary.hpp"
#include "provisioner/checkpoints.hpp"
#include "provisioner/provisioner.hpp"
#include "provisioner/runtime_repair.hpp"
#include "provisioner/secret_bundle.hpp"

namespace {

using namespace tovi;
namespace fs = std::filesystem;

// base64 of the bytes 0x00..0x1f: a fixed master key, so that sealed bundles
// in the corpus open.
constexpr std::string_view kMasterKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct Harness {
  api::LocalApiService service;
  provisioner::ProvisionerPaths paths;
  std::string ready_draft;
  std::string ready_secrets;
};

Harness& harness() {
  static Harness h = [] {
    api::LocalApiService service = fuzz::make_service(fuzz::scratch_root() / "state");
    fuzz::stage_ready_draft(service);
    const provisioner::ProvisionerPaths paths = service.provisioner().paths;
    fuzz::write_file(paths.secret_key_path, kMasterKey);
    auto read = [](const fs::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto& store = service.draft_store();
    return Harness{service, paths, read(store.draft_path), read(store.secret_path)};
  }();
  return h;
}

api::HttpRequest get(std::string path) {
  api::HttpRequest r;
  r.method = "GET";
  r.target = path;
  r.path = std::move(path);
  return r;
}

// A summary of a file another service writes: whatever it holds, reading
// never fails and the summary encodes.
template <class Summary>
void expect_summary(const Summary& summary) {
  (void)json::to_compact(json::Json(summary));
}

void expect_json_answer(const api::HttpResponse& r) {
  // Whatever the file holds, these views answer in JSON: the view or an error.
  if (json::parse(r.body)) return;
  std::fprintf(stderr, "answer %u is not JSON: %s\n", r.status, r.body.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  fuzz::InputReader in(data, size);
  const std::uint8_t choice = in.byte();
  const api::LocalApiService& service = h.service;
  const auto& store = service.draft_store();
  const auto& status_path = service.recovery().update_status_path;
  switch (choice % 13) {
    case 0: {
      fuzz::write_file(service.state_path(), in.rest());
      (void)common::load_state(service.state_path());
      expect_json_answer(api::get_device_status(service, get("/api/v1/device/status")));
      break;
    }
    case 1: {
      fuzz::write_file(service.progress_path(), in.rest());
      (void)api::load_install_progress(service.progress_path());
      break;
    }
    case 2: {
      fuzz::write_file(store.draft_path, in.part());
      fuzz::write_file(store.secret_path, in.rest());
      if (auto bundle = store.load_bundle(); bundle && *bundle) (void)api::validate_install_bundle(**bundle);
      expect_json_answer(api::get_setup_draft(service, get("/api/v1/setup/draft")));
      expect_json_answer(api::get_install_checkpoints(service, get("/api/v1/install/checkpoints")));
      fuzz::write_file(store.draft_path, h.ready_draft);
      fuzz::write_file(store.secret_path, h.ready_secrets);
      break;
    }
    case 3: {
      fuzz::write_file(h.paths.checkpoint_path, in.rest());
      if (auto file = provisioner::load_or_reset_checkpoints(h.paths.checkpoint_path, 1)) {
        (void)provisioner::checkpoint_statuses_of(*file);
      }
      expect_json_answer(api::get_install_checkpoints(service, get("/api/v1/install/checkpoints")));
      break;
    }
    case 4: {
      fuzz::write_file(h.paths.repair_state_path, in.rest());
      (void)provisioner::load_runtime_repair_state(h.paths.repair_state_path);
      break;
    }
    case 5: {
      fuzz::write_file(h.paths.secret_bundle_path, in.rest());
      (void)provisioner::open_secret_bundle(h.paths);
      break;
    }
    case 6: {
      fuzz::write_file(service.recovery().daemon_env_path, in.rest());
      expect_json_answer(api::get_cloud_config(service, get("/api/v1/cloud/config")));
      break;
    }
    case 7: {
      fuzz::write_file(service.recovery().hostname_path, in.rest());
      expect_json_answer(api::get_device_status(service, get("/api/v1/device/status")));
      break;
    }
    case 8: {
      fuzz::write_file(service.recovery().health_history_path, in.rest());
      expect_summary(api::collect_runtime_health_history(service.recovery().health_history_path));
      break;
    }
    case 9: {
      fuzz::write_file(status_path, in.rest());
      expect_summary(api::collect_update_status(status_path));
      break;
    }
    case 10: {
      fuzz::write_file(api::update_history_path_from_status_path(status_path), in.rest());
      expect_summary(api::collect_update_history(status_path));
      break;
    }
    case 11:
    case 12: {
      const auto file = choice % 13 == 11 ? api::cloud_bridge_state_path_from_status_path(status_path)
                                          : api::cloud_outbox_path_from_status_path(status_path);
      fuzz::write_file(file, in.rest());
      expect_summary(api::collect_cloud_bridge(status_path));
      break;
    }
  }
  return 0;
}
