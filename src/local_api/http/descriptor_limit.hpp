#pragma once

// The process's descriptor limit and the share of it client connections may use.

#include <cstddef>
#include <cstdint>

namespace tovi::api {

struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft limit to the hard one where it can; returns the limits now in force.
DescriptorLimit raise_descriptor_limit();

// The limits now in force.
DescriptorLimit current_descriptor_limit();

// The most client connections served at once under a descriptor limit, one
// descriptor each. A reserve of max(64, limit / 8) stays for state files,
// child processes and their pipes, outgoing checks and the event loop. Static
// files are read whole before they are sent; only one too large for that is
// sent from the open file, holding a second descriptor meanwhile.
std::size_t connection_limit_for(std::uint64_t descriptor_limit);

}  // namespace tovi::api
