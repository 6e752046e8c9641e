#include "fuzz_support.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <vector>

#include "common/logging.hpp"
#include "local_api/routes.hpp"

namespace tovi::fuzz {

namespace fs = std::filesystem;

namespace {

void remove_scratch() {
  std::error_code ec;
  fs::remove_all(scratch_root(), ec);
}

fs::path make_scratch() {
  // Quiet: a fuzz run makes millions of requests.
  ::setenv("SPDLOG_LEVEL", "off", 1);
  log::init_logging();
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "tovi-fuzz-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

}  // namespace

const fs::path& scratch_root() {
  // Never destroyed, so that it is still there when the exit handler runs.
  static const fs::path* const root = [] {
    const auto* made = new fs::path(make_scratch());
    std::atexit(remove_scratch);
    return made;
  }();
  return *root;
}

void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

api::LocalApiService make_service(const fs::path& root) {
  api::RecoveryConfig recovery = api::RecoveryConfig::under_root(root / "sys");
  recovery.systemctl_program = "/bin/true";
  write_file(recovery.hostname_path, "tovi-pi\n");
  write_file(recovery.machine_id_path, "0123456789abcdef0123456789abcdef\n");
  write_file(root / "ui" / "index.html", "<!doctype html><title>setup</title>\n");
  write_file(root / "ui" / "assets" / "app.js", "console.log('setup');\n");
  write_file(root / "secret.txt", "outside the interface directory\n");

  api::LocalApiService service(root / "state" / "bootstrap-state.json", root / "setup" / "staged-config.json",
                               root / "setup" / "staged-secrets.json", root / "setup" / "install-progress.json",
                               std::string(kSetupToken), std::move(recovery));
  // A clock that moves half a second each time it is read, so every token
  // check is at least that long after the last: wrong tokens still start
  // and end episodes, but no check is ever refused for its rate, so writes
  // with the right token always reach their handlers.
  service = service.with_setup_ui_dir(root / "ui").with_token_attempts_clock([] {
    static std::atomic<std::int64_t> ticks{0};
    return api::TokenAttempts::Clock::time_point(api::TokenAttempts::kCheckInterval * ++ticks);
  });
  // Held until the process ends, so no provisioning run (which would start
  // programs and reach the draft's addresses) is ever admitted.
  static std::vector<api::LocalApiService::WorkToken> busy;
  auto admission = service.admit();
  auto token = service.begin_work(admission);
  if (!token) throw std::logic_error("a fresh service is already busy");
  busy.push_back(std::move(*token));
  return service;
}

void stage_ready_draft(const api::LocalApiService& service) {
  api::HttpRequest request = writing_request("PUT", "/api/v1/setup/draft", R"({
    "device_name": "pi", "timezone": "Europe/Berlin",
    "gateways": [{"id": "tg", "kind": "telegram", "enabled": true, "settings": {"chat_id": "42"},
                  "secrets": {"bot_token": "7001:AAqv9f3aQxLm"}}],
    "llm_provider": {"kind": "open-ai-compatible",
                     "settings": {"base_url": "http://127.0.0.1:9/v1", "model": "m1"}}})");
  const api::Router router = api::router(service);
  const api::HttpResponse answer = run_handler(
      [&router](api::HttpRequest& r, api::Responder respond) { router.dispatch(r, std::move(respond)); }, request);
  if (answer.status != 200) throw std::logic_error("the ready draft was refused: " + answer.body);
}

api::HttpResponse run_handler(const api::Handler& handler, api::HttpRequest& request) {
  auto answered = std::make_shared<std::promise<api::HttpResponse>>();
  std::future<api::HttpResponse> answer = answered->get_future();
  handler(request, api::Responder([answered](api::HttpResponse r) { answered->set_value(std::move(r)); }));
  return answer.get();
}

api::HttpRequest writing_request(std::string method, std::string path, std::string body) {
  api::HttpRequest request;
  request.method = std::move(method);
  request.target = path;
  request.path = std::move(path);
  request.headers = {{"content-type", "application/json"},
                     {"x-tovi-local-write", "setup-ui"},
                     {"x-tovi-setup-token", std::string(kSetupToken)}};
  request.body = std::move(body);
  return request;
}

}  // namespace tovi::fuzz
