#pragma once

// The process-wide runtime of long work: provisioning steps and recovery
// actions run here, never on the threads that serve HTTP. It is created on
// first use and never destroyed, so a task that drops the last handle to the
// service (and with it anything that might wait for the runtime) never has
// to join its own thread.

#include <chrono>
#include <cstddef>
#include <functional>

namespace tovi::api::background {

// Runs `task` on a worker thread. An exception escaping the task is logged
// and dropped; the worker goes on.
void post(std::function<void()> task);

// Runs `task` on a worker thread once `delay` has passed. The wait is a timer:
// it occupies no thread.
void post_after(std::chrono::milliseconds delay, std::function<void()> task);

// Runs `task`, which spends its time waiting on outside programs, on a thread
// of its own, so a program that hangs holds back neither a run nor another
// request. Threads are started when needed and end when idle; at most
// kWaitingThreads run at once, and further tasks wait their turn.
inline constexpr std::size_t kWaitingThreads = 8;
void post_waiting(std::function<void()> task);

}  // namespace tovi::api::background
