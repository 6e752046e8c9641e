/*
 * Error type of the device library. It gets its kind either directly or from a storage error, and
 * renders a prefixed message through `display`.
 */
#pragma once

#include <string>

#include "common/json_files.hpp"

namespace tovi::common {

// Error of the device library (the bootstrap state file and its neighbours).
struct DeviceError {
  enum class Kind { Io, Json, Validation, UnsupportedHardware, BluetoothControllerNotFound, Bluetooth };
  Kind kind;
  std::string text;

  static DeviceError from_storage(const StorageError& e) {
    // Only Io is kept; every other storage error kind maps to Json.
    return {e.kind == StorageErrorKind::Io ? Kind::Io : Kind::Json, e.text};
  }

  std::string display() const {
    switch (kind) {
      case Kind::Io: return "I/O error: " + text;
      case Kind::Json: return "JSON error: " + text;
      case Kind::Validation: return "validation failed: " + text;
      case Kind::UnsupportedHardware: return "unsupported hardware: " + text;
      case Kind::BluetoothControllerNotFound: return "Bluetooth controller not found: " + text;
      case Kind::Bluetooth: return "Bluetooth error: " + text;
    }
    // Reached only for a value outside the listed kinds.
    return text;
  }
};

}  // namespace tovi::common
