#include "provisioner/runtime/systemctl.hpp"

namespace tovi::provisioner {

CommandSpec systemctl_command(std::string_view systemctl, std::vector<std::string> args) {
  return CommandSpec::direct(std::string(kSystemctlSource), std::string(systemctl), std::move(args));
}

std::expected<void, ProvisionerError> run_systemctl_command(std::string_view systemctl,
                                                            std::vector<std::string> args,
                                                            std::string_view what) {
  const CommandSpec cmd = systemctl_command(systemctl, std::move(args));
  auto result = execute_command(cmd);
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->success) {
    return std::unexpected(ProvisionerError::message(command_failed_error(what, cmd.display, *result)));
  }
  return {};
}

std::expected<CommandResult, ProvisionerError> run_best_effort_systemctl_command(
    std::string_view systemctl, std::vector<std::string> args) {
  return execute_command(systemctl_command(systemctl, std::move(args)));
}

}  // namespace tovi::provisioner
