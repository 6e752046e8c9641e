/*
 * Writes a whole buffer to a descriptor, looping over partial writes.
 */
#include "common/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace tovi::common {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so it is retried with the same data.
      if (errno == EINTR) continue;
      return false;
    }
    // On a short write, only the unwritten tail is sent again.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tovi::common
