#pragma once

// The real server on 127.0.0.1, an ephemeral port and a temporary root.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_api/http/server.hpp"
#include "local_api/service.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace tovi::test {

class TestServer;

struct TestServerOptions {
  std::optional<std::string> setup_token = std::nullopt;
  std::optional<std::filesystem::path> setup_ui_dir = std::nullopt;
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
  unsigned threads = 2;
  // Time limits and connection limit of the server.
  api::ServerLimits limits = {};
  // Host names allowed besides the built-in ones (TOVI_HERMES_ALLOWED_HOSTS).
  std::vector<std::string> allowed_hosts = {};
  // Replaces the waits between service checks of provisioning runs.
  std::function<void(std::chrono::milliseconds)> provisioning_pause = nullptr;
  // Adjusts the fixed paths and programs (already placed under the root).
  std::function<void(api::RecoveryConfig&)> recovery = nullptr;
  // Runs before the service is built (to lay out files it reads at start-up).
  std::function<void(const TestServer&)> before_start = nullptr;
};

// Files live under root(): state/bootstrap-state.json, setup/staged-config.json,
// setup/staged-secrets.json, setup/install-progress.json; fixed system paths
// under root()/sys; fake programs go in bin_dir().
class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bin_dir() const { return root() / "bin"; }
  std::filesystem::path state_path() const { return root() / "state" / "bootstrap-state.json"; }
  std::filesystem::path draft_path() const { return root() / "setup" / "staged-config.json"; }
  std::filesystem::path secret_path() const { return root() / "setup" / "staged-secrets.json"; }
  std::filesystem::path progress_path() const { return root() / "setup" / "install-progress.json"; }
  std::filesystem::path system_root() const { return root() / "sys"; }

  const api::LocalApiService& service() const { return *service_; }
  const api::HttpServer& server() const { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  HttpClient client() const { return HttpClient(port()); }

  // Stops the server; a new one on the same files starts with restart().
  void restart();

 private:
  void start();

  TempDir dir_;
  TestServerOptions options_;
  std::optional<api::LocalApiService> service_;
  std::unique_ptr<api::HttpServer> server_;
};

}  // namespace tovi::test
