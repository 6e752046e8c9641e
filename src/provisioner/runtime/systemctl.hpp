#pragma once

// systemctl as the engine runs it: the configured program, no extra environment.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "provisioner/command_runner.hpp"

namespace tovi::provisioner {

inline constexpr std::string_view kSystemctlSource = "configured systemctl binary";

CommandSpec systemctl_command(std::string_view systemctl, std::vector<std::string> args);

// Fails unless the command exits with 0: Message with command_failed_error(what, ...);
// Io when the program cannot be started.
std::expected<void, ProvisionerError> run_systemctl_command(std::string_view systemctl,
                                                            std::vector<std::string> args,
                                                            std::string_view what);

// Any exit status is fine; only a start failure (Io) is an error. The result
// is handed back so the caller can note what happened.
std::expected<CommandResult, ProvisionerError> run_best_effort_systemctl_command(
    std::string_view systemctl, std::vector<std::string> args);

}  // namespace tovi::provisioner
