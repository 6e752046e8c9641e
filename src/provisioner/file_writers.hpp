#pragma once

// The engine's two file writers. Both write a sibling temporary file and
// rename it over the target, so readers only ever see whole files.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/json.hpp"
#include "provisioner/errors.hpp"

namespace tovi::provisioner {

inline constexpr std::filesystem::perms kPrivateDirMode =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec;  // 0750
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read;  // 0640

// Directories get 0750, anything else 0640.
std::expected<void, ProvisionerError> apply_private_permissions(const std::filesystem::path& path);

// Creates the parent (and missing ancestors, default mode) and gives the parent
// itself the private permission rule. Nothing for a path without a parent.
std::expected<void, ProvisionerError> prepare_private_parent(const std::filesystem::path& path);

// Pretty JSON (two spaces, no trailing newline) through the "json.tmp"
// sibling with mode 0640, inside a parent given mode 0750.
std::expected<void, ProvisionerError> save_json(const std::filesystem::path& path, const json::Json& value);

// "gateway.service" -> "gateway.service.tmp", "hermes" -> "hermes.tmp", ".env" -> ".env.tmp".
std::filesystem::path text_temp_path(const std::filesystem::path& path);

// For non-JSON files (CLI wrapper, unit file, restored files): missing parents
// are created with the default mode and left as they are; the temporary file
// gets `mode` before it is renamed over the target.
std::expected<void, ProvisionerError> write_text_file_atomically(const std::filesystem::path& path,
                                                                 std::string_view contents,
                                                                 std::filesystem::perms mode);

}  // namespace tovi::provisioner
