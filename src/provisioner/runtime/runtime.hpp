#pragma once

// The Hermes runtime as every step sees it: the environment its commands get,
// where its own binary lives, and how that binary is run.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/paths.hpp"

namespace tovi::provisioner {

// Label of commands that run the binary found inside the runtime tree.
inline constexpr std::string_view kRuntimeBinarySource = "runtime-scoped Hermes binary";

// The 19 variables handed to every runtime command, in their fixed order.
using RuntimeEnvironment = std::vector<std::pair<std::string, std::string>>;

// A path as text for people and JSON: bytes that are not UTF-8 become U+FFFD.
std::string path_display(const std::filesystem::path& path);

// <runtime root>/hermes-agent, where the installer puts the runtime (HERMES_INSTALL_DIR).
std::filesystem::path runtime_install_dir(const ProvisionerPaths& paths);

RuntimeEnvironment runtime_environment(const ProvisionerPaths& paths);

// The form the command runner takes.
std::map<std::string, std::string> environment_map(const RuntimeEnvironment& environment);

// The first regular file (links followed) of <runtime root>/.local/bin/hermes,
// <runtime root>/hermes-agent/venv/bin/hermes, <runtime root>/hermes-agent/hermes.
std::optional<std::filesystem::path> resolve_runtime_hermes_binary(const ProvisionerPaths& paths);

// Runs the binary directly with `args` and `environment`. A start failure is
// returned as is; an unsuccessful run becomes a Message built by
// command_failed_error(what, ...). `display`, when given, replaces the
// command's text in that message (for arguments that must not be shown).
std::expected<void, ProvisionerError> run_runtime_hermes_command(
    const std::filesystem::path& binary, const RuntimeEnvironment& environment,
    const std::vector<std::string>& args, std::string_view what,
    std::optional<std::string> display = std::nullopt);

}  // namespace tovi::provisioner
