#pragma once

// systemctl as the engine runs it: the configured program, no extra environment,
// and a time limit chosen from the verb.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "provisioner/command_runner.hpp"

namespace tovi::provisioner {

inline constexpr std::string_view kSystemctlSource = "configured systemctl binary";

// How long a systemctl call may take before it and its process group are
// killed. A stop waits for systemd to stop the unit, which for the managed
// gateway may take its TimeoutStopSec=210; giving up earlier would leave
// systemd still stopping it while the caller goes on as if it had not.
struct SystemctlTimeLimits {
  // "stop", "restart", "try-restart", "reload-or-restart".
  std::chrono::milliseconds stopping{std::chrono::seconds(240)};
  std::chrono::milliseconds other{std::chrono::seconds(120)};
};

// The limit for a call with these arguments: its verb is the first argument
// that is not an option.
std::chrono::milliseconds systemctl_time_limit(const std::vector<std::string>& args,
                                               const SystemctlTimeLimits& limits = {});

CommandSpec systemctl_command(std::string_view systemctl, std::vector<std::string> args);

// Fails unless the command exits with 0 within its limit: Message with
// command_failed_error(what, ...), whose status reads "timed out after 240 s, ..."
// for a call that ran out of time; Io when the program cannot be started.
std::expected<void, ProvisionerError> run_systemctl_command(std::string_view systemctl,
                                                            std::vector<std::string> args,
                                                            std::string_view what,
                                                            const SystemctlTimeLimits& limits = {});

// Any exit status is fine; only a start failure (Io) is an error. The result
// is handed back so the caller can note what happened, a time-out included
// (CommandResult::timed_out).
std::expected<CommandResult, ProvisionerError> run_best_effort_systemctl_command(
    std::string_view systemctl, std::vector<std::string> args, const SystemctlTimeLimits& limits = {});

}  // namespace tovi::provisioner
