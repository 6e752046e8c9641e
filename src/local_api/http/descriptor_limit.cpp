/*
 * Reads and raises the open-file limit and derives the cap on client connections from it.
 */
#include "local_api/http/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace tovi::api {

DescriptorLimit current_descriptor_limit() {
  rlimit rl{};
  // If the limit cannot be read, 1024 is assumed for both.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {1024, 1024};
  return {rl.rlim_cur, rl.rlim_max};
}

DescriptorLimit raise_descriptor_limit() {
  rlimit rl{};
  // An unlimited hard limit is left alone. setrlimit's result is ignored; re-reading the limits
  // afterwards shows what took effect.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return current_descriptor_limit();
}

std::size_t connection_limit_for(std::uint64_t descriptor_limit) {
  // Example: 1024 gives a reserve of 128 and 896 connections; 60 gives a reserve of 64, which
  // leaves 1.
  const std::uint64_t reserve = std::max<std::uint64_t>(64, descriptor_limit / 8);
  if (descriptor_limit <= reserve + 2) return 1;
  return static_cast<std::size_t>(descriptor_limit - reserve);
}

}  // namespace tovi::api
