#pragma once

// Where the appliance's fixed paths live: "/" on the device, or a directory
// that mirrors the device's layout (a simulated appliance). Every fixed
// default path of the service and the engine is placed through it.

#include <expected>
#include <filesystem>
#include <system_error>

namespace tovi::common {

class ApplianceRoot {
 public:
  ApplianceRoot() = default;
  // Taken as given: `open` is what checks a root given by the operator.
  explicit ApplianceRoot(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The directory made absolute (the engine and its children run elsewhere)
  // and checked to be an existing directory.
  static std::expected<ApplianceRoot, std::error_code> open(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return dir_; }
  bool is_system() const { return dir_ == "/"; }

  // A fixed absolute path of the device placed under the root; under "/" it
  // is returned unchanged.
  std::filesystem::path path(const std::filesystem::path& device_path) const;

 private:
  std::filesystem::path dir_{"/"};
};

}  // namespace tovi::common
