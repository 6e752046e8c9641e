#pragma once

// The error of every engine operation. Its display text is what a step shows
// the user, so it never carries secrets.

#include <string>
#include <system_error>

namespace tovi::common {
struct StorageError;
}

namespace tovi::provisioner {

struct ProvisionerError {
  enum class Kind { Io, Json, Message };

  Kind kind = Kind::Message;
  // The carried error's own text (operating-system or decoder message), or the
  // ready sentence for Message.
  std::string text;

  // "I/O error: {}", "JSON error: {}", or the sentence itself.
  std::string display() const;

  static ProvisionerError io(const std::error_code& ec);
  static ProvisionerError io_errno(int err);
  static ProvisionerError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static ProvisionerError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static ProvisionerError from_storage(const common::StorageError& error);

  bool operator==(const ProvisionerError&) const = default;
};

}  // namespace tovi::provisioner
