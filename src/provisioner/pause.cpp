/*
 * Supplies the real pause, which sleeps the calling thread for the requested duration.
 */
#include "provisioner/pause.hpp"

#include <thread>

namespace tovi::provisioner {

void sleep_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace tovi::provisioner
