/*
 * Formats OS error codes as the system message with the number appended.
 */
#include "common/io_error.hpp"

#include <fmt/format.h>

namespace tovi::common {

std::string io_error_text(const std::error_code& ec) {
  // OS codes get the errno format with their number; codes of other categories use their own
  // message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

std::string errno_text(int err) {
  // Example: 13 gives "Permission denied (os error 13)".
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

}  // namespace tovi::common
