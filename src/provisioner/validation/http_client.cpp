/*
 * Runs each HTTP live check in a separate helper program and turns its exit status and output into
 * an HttpResult. live_check_helper_path finds the program, and run_live_check_helper runs it with
 * the request on standard input. http_get encodes the request together with its options, runs the
 * helper and decodes what it writes back.
 */
#include "provisioner/validation/http_client.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "live_check/protocol.hpp"
#include "provisioner/command_runner.hpp"
#include "provisioner/config.hpp"

namespace tovi::provisioner {

std::filesystem::path live_check_helper_path() {
  // A configured path wins even if no file exists there; the failure then shows only when the
  // helper is run.
  if (auto configured = non_empty_env_var(kLiveCheckBinVariable)) return std::filesystem::path(std::move(*configured));
  std::error_code ec;
  // Beside the service in the build tree and in the package alike. A binary
  // replaced while running reads "... (deleted)"; its directory still holds.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, the packaged location is used instead.
  if (ec || !self.has_parent_path()) return std::filesystem::path(kPackagedLiveCheckBin);
  return self.parent_path() / kLiveCheckBinName;
}

std::expected<std::string, std::string> run_live_check_helper(const std::string& request,
                                                              std::chrono::milliseconds time_limit) {
  const std::filesystem::path helper = live_check_helper_path();
  // Nothing on the command line: the request with its secrets goes to standard input.
  auto result =
      execute_command(CommandSpec::direct("live check helper", helper.string(), {}), {}, time_limit,
                      OutputCapture::Excerpts, CommandStreams{.input = request, .raw_stdout = true});
  if (!result) return std::unexpected(fmt::format("live check helper failed: {}", result.error().display()));
  if (!result->success) return std::unexpected(fmt::format("live check helper failed: {}", result->status));
  return std::move(result->stdout_bytes);
}

HttpResult http_get(const HttpGetRequest& request, const HttpClientOptions& options) {
  // The helper gets the check's own limit plus the grace period, by default 8000 + 5000 = 13000
  // ms, so the check's timeout ends before the helper is killed.
  auto output = run_live_check_helper(live_check::encode_request(live_check::HttpCheck{request, options}),
                                      options.timeout + kLiveCheckHelperGrace);
  // Both a helper failure and an undecodable answer set helper_failed, so callers treat either one
  // as a check that never ran.
  if (!output) return std::unexpected(HttpTransportError{std::move(output.error()), true});
  auto answer = live_check::decode_http_answer(*output);
  if (!answer) return std::unexpected(HttpTransportError{std::string(kLiveCheckUnreadableAnswer), true});
  return std::move(*answer);
}

}  // namespace tovi::provisioner
