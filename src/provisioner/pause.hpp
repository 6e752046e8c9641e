#pragma once

// The waits between service checks. Steps take the pause as a parameter so
// tests can record the waits instead of sleeping through them.

#include <chrono>
#include <functional>

namespace tovi::provisioner {

using Pause = std::function<void(std::chrono::milliseconds)>;

// Blocks the calling thread for the given time.
void sleep_pause(std::chrono::milliseconds duration);

}  // namespace tovi::provisioner
