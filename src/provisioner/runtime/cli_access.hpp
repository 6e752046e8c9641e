#pragma once

// Who may use the runtime's command-line tool from a shell: one Unix group
// (TOVI_HERMES_CLI_GROUP, else "tovi" when it exists) gets read access to the
// runtime tree and its .env; without such a group the tree is opened to all
// except .env, which keeps its mode.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioner/errors.hpp"
#include "provisioner/pause.hpp"
#include "provisioner/paths.hpp"

namespace tovi::provisioner {

inline constexpr std::string_view kCliGroupVariable = "TOVI_HERMES_CLI_GROUP";
inline constexpr std::string_view kDefaultCliGroup = "tovi";
inline constexpr std::chrono::milliseconds kCliAccessRoundPause{250};

// The group database, read with the reentrant calls. Nothing for an unknown
// group; an embedded NUL is an Io error "group name contains NUL".
std::expected<std::optional<gid_t>, ProvisionerError> lookup_group_id(std::string_view name);
std::expected<std::optional<std::string>, ProvisionerError> lookup_group_name(gid_t gid);

// The configured group (read now; unknown is a Message error), else "tovi"
// when it exists, else nothing.
std::expected<std::optional<gid_t>, ProvisionerError> resolve_cli_access_group_id();

// Changes the group and keeps the owner (links followed).
std::expected<void, ProvisionerError> set_group_ownership(const std::filesystem::path& path, gid_t gid);

// The runtime root, config, data, logs, the runtime root again (the CLI's home),
// .local/bin, hermes-agent, hermes-agent/venv, hermes-agent/venv/bin, the binary.
std::vector<std::filesystem::path> runtime_cli_access_targets(const ProvisionerPaths& paths,
                                                              const std::filesystem::path& binary);

// With a group: every existing target gets the group and mode 0750, a regular
// .env the group and 0640. Without one: every existing target gets 0755.
std::expected<void, ProvisionerError> refresh_runtime_cli_access(const ProvisionerPaths& paths,
                                                                 const std::filesystem::path& binary);

// Every existing target has the group and permission bits 0750, and .env (when
// it exists) the group and 0640. Missing paths count as matching.
std::expected<bool, ProvisionerError> runtime_cli_access_matches(const ProvisionerPaths& paths, gid_t gid,
                                                                 const std::filesystem::path& binary);

// Re-applies the rule while a freshly started gateway works in the tree, until
// it has held three rounds in a row (at most 12 rounds 250 ms apart, then one
// last check). Nothing to do without a group.
std::expected<void, ProvisionerError> ensure_runtime_cli_access_stable(const ProvisionerPaths& paths,
                                                                       const std::filesystem::path& binary,
                                                                       const Pause& pause = sleep_pause);

}  // namespace tovi::provisioner
