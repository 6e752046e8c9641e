#pragma once

// Work cut off by a crash, a power cut or a restart. No run or action
// survives the process, so a stored "queued" or "running" record is false
// after a start and would refuse every start and action for ever.

#include <string_view>

#include "local_api/install/progress.hpp"
#include "local_api/service.hpp"
#include "provisioner/interrupted_steps.hpp"

namespace tovi::api {

// What the service tells the service manager before settling interrupted work:
// 30 minutes more to start.
inline constexpr std::string_view kInterruptedWorkStartTimeout = "EXTEND_TIMEOUT_USEC=1800000000";

// The "failed" record that replaces `stored`: step "{step}-interrupted" and a
// detail that says what was cut off, what was put back and what to do next.
InstallProgress interrupted_record(const InstallProgress& stored,
                                   const provisioner::InterruptedStepRecovery& recovery);

// Call at start-up, before the service listens. When the stored record says
// work was queued or running: puts back what an interrupted provisioning step
// had changed, starts again the unit an interrupted recovery action had
// stopped (best effort), and replaces the record. Otherwise does nothing.
void settle_interrupted_work(const LocalApiService& service);

}  // namespace tovi::api
