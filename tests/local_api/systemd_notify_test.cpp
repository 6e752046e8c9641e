// Reporting readiness and liveness to the service manager.

#include "local_api/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/notify_socket.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::api;
using namespace tovi::test;
using std::chrono::microseconds;
using std::chrono::seconds;

// The same two messages go once to a socket file path and once to a name starting with "@", and
// each must arrive on the manager's side unchanged.
TEST(SystemdNotify, SendsEachMessageAsOneDatagramToAPathOrAnAbstractName) {
  TempDir dir;
  // Putting the pid in the name gives runs of this test in separate processes different abstract
  // names.
  const std::string abstract = "@tovi-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {(dir / "notify").string(), abstract}) {
    NotifySocket manager(address);
    const SystemdNotifier notifier(manager.address(), std::nullopt);
    ASSERT_TRUE(notifier.enabled());
    // notify yields nullopt when the send succeeded, and any value is a reported failure.
    EXPECT_EQ(notifier.notify("READY=1"), std::nullopt) << address;
    EXPECT_EQ(notifier.notify("WATCHDOG=1"), std::nullopt) << address;
    // Each receive must return exactly one message, in the order sent, so the two lines must never
    // arrive joined; the five-second limit keeps a lost datagram from hanging the test.
    EXPECT_EQ(manager.receive(seconds(5)), "READY=1") << address;
    EXPECT_EQ(manager.receive(seconds(5)), "WATCHDOG=1") << address;
  }
}

TEST(SystemdNotify, OutsideTheManagerMessagesAreDroppedAndBadSocketsReported) {
  // A default-constructed notifier has no socket, so the message is dropped and this still counts
  // as success.
  EXPECT_EQ(SystemdNotifier().notify("READY=1"), std::nullopt);
  TempDir dir;
  // A relative path, "@" with no name after it, a path to nothing in an empty directory, and a
  // path longer than a Unix socket address can hold must each come back as a failure.
  for (const std::string& address : {std::string("relative/notify"), std::string("@"), (dir / "missing").string(),
                                     "/" + std::string(200, 'x')}) {
    EXPECT_NE(SystemdNotifier(address, std::nullopt).notify("READY=1"), std::nullopt) << address;
  }
}

TEST(SystemdNotify, WatchdogIntervalIsTheManagersForThisProcessOnly) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<microseconds> expected;
  };
  const std::string self = std::to_string(::getpid());
  // Any pid other than this process's own; it must make the interval be ignored.
  const std::string other = std::to_string(::getpid() + 1);
  // An unset or empty WATCHDOG_PID accepts the interval, while a different or non-numeric pid
  // rejects it; WATCHDOG_USEC must be a positive whole number, so unset, empty, zero, negative or
  // suffixed values give nullopt.
  for (const auto& c : std::vector<Case>{
           {"30000000", nullptr, microseconds(30000000)},
           {"30000000", self.c_str(), microseconds(30000000)},
           {"30000000", "", microseconds(30000000)},
           {"30000000", other.c_str(), std::nullopt},
           {"30000000", "12x", std::nullopt},
           {nullptr, nullptr, std::nullopt},
           {"", nullptr, std::nullopt},
           {"0", nullptr, std::nullopt},
           {"-5", nullptr, std::nullopt},
           {"30s", nullptr, std::nullopt},
       }) {
    // Null pointers stand for unset variables, and the last argument is the pid the WATCHDOG_PID
    // value is compared with.
    EXPECT_EQ(parse_watchdog(c.usec, c.pid, ::getpid()), c.expected)
        << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
  }
}

TEST(SystemdNotify, TakesTheManagersVariablesOutOfTheEnvironment) {
  TempDir dir;
  NotifySocket manager((dir / "notify").string());
  ScopedEnv socket("NOTIFY_SOCKET", manager.address());
  ScopedEnv usec("WATCHDOG_USEC", "2000000");
  ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid()));
  // After reading, the three variables are gone from the environment, as the loop below checks.
  const SystemdNotifier notifier = SystemdNotifier::from_environment();
  EXPECT_EQ(notifier.watchdog(), microseconds(2000000));
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  // The notifier keeps the address it read before NOTIFY_SOCKET was removed, so sending still
  // reaches the manager.
  EXPECT_EQ(notifier.notify("READY=1"), std::nullopt);
  EXPECT_EQ(manager.receive(seconds(5)), "READY=1");
}

}  // namespace
