#pragma once

#include <string>
#include <system_error>

namespace tovi::common {

// The operating system's text for an error, with its number, e.g.
// "No such file or directory (os error 2)". Every "I/O error" message uses it.
std::string io_error_text(const std::error_code& ec);
std::string errno_text(int err);

}  // namespace tovi::common
