#pragma once

// Plain descriptor I/O.

#include <string_view>

namespace tovi::common {

// Writes everything, retrying short writes and interrupts; false on an error
// (errno says which).
bool write_all(int fd, std::string_view data);

}  // namespace tovi::common
