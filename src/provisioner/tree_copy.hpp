#pragma once

// Recursive copy of a directory tree, used to snapshot the runtime tree
// before a step and to put it back after a failure.

#include <expected>
#include <filesystem>

#include "provisioner/errors.hpp"

namespace tovi::provisioner {

// Creates `destination` (with parents) with the source's permission bits and
// copies every entry: directories recursively, symbolic links as links with
// the same target text, everything else byte for byte with its permission
// bits. Owners and groups are not copied. Stops at the first error and leaves
// what was copied so far.
std::expected<void, ProvisionerError> copy_directory_tree(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination);

}  // namespace tovi::provisioner
