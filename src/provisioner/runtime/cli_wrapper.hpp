#pragma once

// The `hermes` command for shells: a small bash script at the CLI bin path
// that runs the runtime's own binary with the runtime's home directories.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "provisioner/errors.hpp"
#include "provisioner/paths.hpp"

namespace tovi::provisioner {

inline constexpr std::filesystem::perms kExecutableMode = std::filesystem::perms(0755);

// One shell word: the text in single quotes, each single quote written as '"'"'.
std::string shell_single_quote(std::string_view text);

// The seven lines of the wrapper for this binary.
std::string render_cli_wrapper(const ProvisionerPaths& paths, const std::filesystem::path& binary);

// Creates the parent of `cli_bin_path` (modes left alone) and replaces the
// wrapper there atomically with mode 0755.
std::expected<void, ProvisionerError> write_cli_wrapper(const std::filesystem::path& cli_bin_path,
                                                        const ProvisionerPaths& paths,
                                                        const std::filesystem::path& binary);

}  // namespace tovi::provisioner
