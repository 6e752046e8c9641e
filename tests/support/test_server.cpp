#include "support/test_server.hpp"

#include <stdexcept>

#include "local_api/routes.hpp"

namespace tovi::test {

TestServer::TestServer(TestServerOptions options) : options_(std::move(options)) {
  std::filesystem::create_directories(bin_dir());
  // The hook runs before start() so files the service reads at start-up are already in place.
  if (options_.before_start) options_.before_start(*this);
  start();
}

TestServer::~TestServer() {
  if (server_) server_->stop();
}

void TestServer::start() {
  api::RecoveryConfig recovery = api::RecoveryConfig::under_root(system_root());
  if (options_.recovery) options_.recovery(recovery);
  service_ = api::LocalApiService(state_path(), draft_path(), secret_path(), progress_path(),
                                  options_.setup_token, std::move(recovery))
                 .with_setup_ui_dir(options_.setup_ui_dir)
                 .with_keep_alive_interval(options_.keep_alive);
  // The pause is replaced only when a function is given.
  if (options_.provisioning_pause) service_ = service_->with_provisioning_pause(options_.provisioning_pause);
  api::SocketAddress loopback;
  loopback.bytes = {127, 0, 0, 1};
  // Port 0 asks the system for an ephemeral port, which port() reads back from the server.
  loopback.port = 0;
  api::HostCheck hosts(service_->recovery().hostname_path, options_.allowed_hosts);
  auto server = api::HttpServer::bind(loopback, api::router(*service_), std::move(hosts), options_.limits);
  if (!server) throw std::runtime_error(server.error().render());
  server_ = std::move(*server);
  server_->start(options_.threads);
}

void TestServer::restart() {
  // The server goes before service_ because its router was built from *service_.
  server_->stop();
  server_.reset();
  service_.reset();
  start();
}

}  // namespace tovi::test
