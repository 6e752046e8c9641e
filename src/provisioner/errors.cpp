/*
 * Turns error codes, errno values and storage errors into ProvisionerError, and adds a prefix to
 * the display text by kind.
 */
#include "provisioner/errors.hpp"

#include "common/io_error.hpp"
#include "common/json_files.hpp"

namespace tovi::provisioner {

std::string ProvisionerError::display() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + text;
    case Kind::Json:
      return "JSON error: " + text;
    case Kind::Message:
      // A Message is already a complete sentence, so it is shown without a prefix.
      break;
  }
  return text;
}

ProvisionerError ProvisionerError::io(const std::error_code& ec) {
  return {Kind::Io, common::io_error_text(ec)};
}

ProvisionerError ProvisionerError::io_errno(int err) { return {Kind::Io, common::errno_text(err)}; }

ProvisionerError ProvisionerError::from_storage(const common::StorageError& error) {
  // Every storage error kind other than Io is reported as Json.
  return {error.kind == common::StorageErrorKind::Io ? Kind::Io : Kind::Json, error.text};
}

}  // namespace tovi::provisioner
