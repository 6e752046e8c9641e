#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "local_api/cli.hpp"
#include "local_api/http/descriptor_limit.hpp"
#include "local_api/http/server.hpp"
#include "local_api/install/interrupted_work.hpp"
#include "local_api/routes.hpp"
#include "local_api/service.hpp"
#include "local_api/systemd_notify.hpp"
#include "local_api/write_access.hpp"

namespace {

int fail(const tovi::api::StartupError& error) {
  std::cerr << error.render();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovi::api;
  tovi::log::init_logging();

  const CliArgs args = parse_cli_args(std::vector<std::string>(argv, argv + argc));
  if (args.version) {
    std::cout << kVersionLine << '\n';
    return 0;
  }

  // Before any thread starts: it takes the manager's variables out of the
  // environment the outside programs inherit.
  const SystemdNotifier systemd = SystemdNotifier::from_environment();

  auto config = resolve_startup_config(args);
  if (!config) return fail(config.error());
  if (config->setup_token && config->setup_token->size() < kShortSetupTokenBytes) {
    tovi::log::warn("tovi_local_api",
                    "the setup token is shorter than 12 characters and can be guessed; configure a longer one");
  }

  // Every connection holds a descriptor; the usual soft limit of 1024 is far
  // below what the system allows.
  const DescriptorLimit descriptors = raise_descriptor_limit();

  const LocalApiService service =
      LocalApiService(config->state_path, config->draft_path, config->secret_path, config->progress_path,
                      config->setup_token, RecoveryConfig(config->root))
          .with_setup_ui_dir(config->setup_ui_dir);
  // Before anyone can read the record: no run or action outlives the process.
  // Putting back an interrupted step copies the runtime tree, which on an SD
  // card may outlast the service manager's start timeout.
  if (in_progress(service.current_install_progress().state)) {
    if (const auto error = systemd.notify(kInterruptedWorkStartTimeout)) {
      tovi::log::warn("tovi_local_api", "could not extend the start timeout", {{"error", *error}});
    }
  }
  settle_interrupted_work(service);

  std::expected<std::unique_ptr<HttpServer>, StartupError> server;
  try {
    server = HttpServer::bind(config->bind, router(service),
                              HostCheck(service.recovery().hostname_path, config->allowed_hosts));
  } catch (const std::exception&) {
    // Only the event loop's own set-up throws here (no epoll, no threads).
    std::cerr << "Failed building the Runtime\n";
    std::abort();
  }
  if (!server) return fail(server.error());

  tovi::log::info("tovi_local_api", "tovi-local-api listening", {{"bind", (*server)->local_address()}});
  if (!config->root.is_system()) {
    tovi::log::info("tovi_local_api", "appliance root", {{"root", config->root.dir().string()}});
  }
  tovi::log::info("tovi_local_api", "descriptor limit",
                  {{"soft", std::to_string(descriptors.soft)},
                   {"hard", std::to_string(descriptors.hard)},
                   {"max_connections", std::to_string((*server)->max_connections())}});

  // Ready once listening: connections wait in the backlog until the loops run.
  if (const auto error = systemd.notify("READY=1")) {
    tovi::log::warn("tovi_local_api", "could not tell the service manager the service is ready", {{"error", *error}});
  }
  if (const auto interval = systemd.watchdog()) {
    // Twice per interval, from the listener's loop, so a stuck loop is restarted.
    const auto period = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*interval / 2),
                                 std::chrono::milliseconds(1));
    (*server)->every(period, [&systemd] { systemd.notify("WATCHDOG=1"); });
  }

  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  try {
    (*server)->run(threads);
  } catch (const std::exception& e) {
    return fail(StartupError{"local API server exited unexpectedly", e.what()});
  }
  return 0;
}
