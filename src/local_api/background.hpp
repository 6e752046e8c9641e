#pragma once

// The process-wide runtime of long work: provisioning steps and recovery
// actions run here, never on the threads that serve HTTP. It is created on
// first use and never destroyed, so a task that drops the last handle to the
// service (and with it anything that might wait for the runtime) never has
// to join its own thread.

#include <chrono>
#include <functional>

namespace tovi::api::background {

// Runs `task` on a worker thread. An exception escaping the task is logged
// and dropped; the worker goes on.
void post(std::function<void()> task);

// Runs `task` on a worker thread once `delay` has passed. The wait is a timer:
// it occupies no thread.
void post_after(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace tovi::api::background
