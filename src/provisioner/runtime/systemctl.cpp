/*
 * Chooses how long a systemctl call may run and runs it. The first non-option argument picks the
 * stopping or the other limit. Both runners build the same direct command and run it with an empty
 * environment map.
 */
#include "provisioner/runtime/systemctl.hpp"

#include <algorithm>
#include <array>

namespace tovi::provisioner {

namespace {

constexpr std::array<std::string_view, 4> kStoppingVerbs{"stop", "restart", "try-restart", "reload-or-restart"};

}  // namespace

std::chrono::milliseconds systemctl_time_limit(const std::vector<std::string>& args,
                                               const SystemctlTimeLimits& limits) {
  // Options are skipped to find the verb. For {"--no-block", "stop", "gateway"} the verb is "stop"
  // and limits.stopping applies. With no non-option argument, or a verb such as "start",
  // limits.other applies. The comparison is exact and case-sensitive.
  const auto verb = std::ranges::find_if(args, [](const std::string& arg) { return !arg.starts_with('-'); });
  if (verb != args.end() && std::ranges::find(kStoppingVerbs, *verb) != kStoppingVerbs.end()) {
    return limits.stopping;
  }
  return limits.other;
}

CommandSpec systemctl_command(std::string_view systemctl, std::vector<std::string> args) {
  return CommandSpec::direct(std::string(kSystemctlSource), std::string(systemctl), std::move(args));
}

std::expected<void, ProvisionerError> run_systemctl_command(std::string_view systemctl,
                                                            std::vector<std::string> args,
                                                            std::string_view what,
                                                            const SystemctlTimeLimits& limits) {
  const auto limit = systemctl_time_limit(args, limits);
  const CommandSpec cmd = systemctl_command(systemctl, std::move(args));
  auto result = execute_command(cmd, {}, limit);
  if (!result) return std::unexpected(std::move(result.error()));
  // An unsuccessful result becomes a Message error that names `what`. The best-effort runner below
  // hands such results back instead.
  if (!result->success) {
    return std::unexpected(ProvisionerError::message(command_failed_error(what, cmd.display, *result)));
  }
  return {};
}

std::expected<CommandResult, ProvisionerError> run_best_effort_systemctl_command(
    std::string_view systemctl, std::vector<std::string> args, const SystemctlTimeLimits& limits) {
  const auto limit = systemctl_time_limit(args, limits);
  return execute_command(systemctl_command(systemctl, std::move(args)), {}, limit);
}

}  // namespace tovi::provisioner
