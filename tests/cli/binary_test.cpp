// The built binary from the outside: command line, start-up failures, listening.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/json.hpp"
#include "support/http_client.hpp"
#include "support/notify_socket.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovi::test;

// These five settings are unset for every run, so a value in the environment of the test runner
// cannot leak into a case; tests copy this map and set only what they check.
const EnvChanges kCleanEnv = {
    {"TOVI_HERMES_LOCAL_API_BIND", std::nullopt},  {"TOVI_HERMES_SETUP_UI_DIR", std::nullopt},
    {"TOVI_HERMES_SETUP_TOKEN", std::nullopt},     {"TOVI_HERMES_DATA_ROOT", std::nullopt},
    {"TOVI_HERMES_ALLOWED_HOSTS", std::nullopt},
};

// A listening socket on a free loopback port, held for the test's lifetime.
class HeldPort {
 public:
  // The address is zeroed, so bind gets port 0 and the kernel picks a free loopback port;
  // getsockname then reads back the port it chose, and listen keeps it occupied.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // getsockname writes into addr, so len must start at the full size of the structure.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the descriptor releases the port, which is why the temporary in free_port hands back a
  // port that nobody holds any more.
  ~HeldPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago.
std::uint16_t free_port() { return HeldPort().port(); }

// Builds a full argument vector: the binary, then each of the four path options pointing into dir,
// then args. For example, "--state-path" gets dir/state-path.json. Because args come last, a
// test's own options follow the paths.
std::vector<std::string> with_paths(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{TOVI_BINARY};
  for (const char* opt : {"--state-path", "--draft-path", "--secret-path", "--progress-path"}) {
    argv.push_back(opt);
    // opt + 2 skips the two leading dashes of the option name.
    argv.push_back((dir / (std::string(opt + 2) + ".json")).string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Each case puts --version among options that would otherwise fail or do nothing, and the output
// must be the same single line with nothing on stderr.
TEST(Binary, VersionPrintsOneLineAndIgnoresEverythingElse) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {TOVI_BINARY, "--version"},
           {TOVI_BINARY, "--bind", "not-an-address", "--version"},
           {TOVI_BINARY, "--version", "--bind", "localhost:1"},
       }) {
    const auto r = run_program(args, kCleanEnv);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tovi-local-api 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Binary, InvalidBindAddressFailsWithCause) {
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    std::string bind_text;
  };
  // The environment gives an address with no port, which is invalid. A case that falls back to the
  // environment therefore fails with this text, which shows where the address came from.
  EnvChanges env_bind = kCleanEnv;
  env_bind["TOVI_HERMES_LOCAL_API_BIND"] = "127.0.0.1";
  const Case cases[] = {
      {{"--bind", "localhost:8081"}, kCleanEnv, "localhost:8081"},
      {{"--bind", "127.0.0.1:99999"}, kCleanEnv, "127.0.0.1:99999"},
      {{"--bind", "::1:80"}, kCleanEnv, "::1:80"},
      // The command line wins over the environment; without it the environment is used.
      {{}, env_bind, "127.0.0.1"},
      // An option at the end unsets itself, so the environment applies.
      {{"--bind", "127.0.0.1:1", "--bind"}, env_bind, "127.0.0.1"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto r = run_program(with_paths(dir, c.args), c.env);
    EXPECT_EQ(r.exit_code, 1);
    // The error line is followed by a "Caused by" section, and the cause is the same syntax
    // failure in every case.
    EXPECT_EQ(r.err, "Error: invalid bind address: " + c.bind_text +
                         "\n\nCaused by:\n    invalid socket address syntax\n");
  }
}

TEST(Binary, PortInUseFailsWithOperatingSystemCause) {
  HeldPort held;
  TempDir dir;
  // held keeps this address bound for the whole test, so the binary's own bind to it fails.
  const std::string addr = "127.0.0.1:" + std::to_string(held.port());
  const auto r = run_program(with_paths(dir, {"--bind", addr}), kCleanEnv);
  EXPECT_EQ(r.exit_code, 1);
  // The cause is the operating system's error text with its number.
  EXPECT_EQ(r.err, "Error: failed to bind local API to " + addr +
                       "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

TEST(Binary, ListensWhereToldAndLogsIt) {
  TempDir dir;
  const std::uint16_t port = free_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Repeated options keep the last value; stray words and "--bind=..." are ignored.
  RunningProgram program(with_paths(dir, {"--help", "--bind", "0.0.0.0:1", "--bind=127.0.0.1:2", "--bind", addr}),
                         kCleanEnv);
  // Reads output up to the first newline, within twenty seconds. That text must hold the listening
  // line with the address from the last --bind.
  const auto out = program.wait_for_output("\n", std::chrono::seconds(20));
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find(" INFO tovi_local_api: tovi-local-api listening bind=" + addr), std::string::npos) << *out;
  // A 204 from the health check shows the binary really accepts connections on that port.
  HttpClient client(port);
  EXPECT_EQ(client.get("/healthz").status, 204);
}

// Started with the usual low soft limit, the service takes all the hard limit allows.
TEST(Binary, RaisesTheDescriptorLimitAndLogsIt) {
  // The test's own limits give the hard limit that the binary is expected to raise its soft limit
  // to.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::string hard = std::to_string(limit.rlim_max);
  // The starting soft limit is 256, or the hard limit if that is lower, so ulimit never tries to
  // go above the hard limit.
  const std::string soft = std::to_string(std::min<rlim_t>(limit.rlim_max, 256));
  TempDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(free_port());
  // The shell lowers its soft limit, and exec then replaces the shell with the binary, which
  // inherits the lowered limit. "$0" is the first word after the script, here the binary path, and
  // "$@" is the rest.
  std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -S -n " + soft + " && exec \"$0\" \"$@\""};
  for (auto& arg : with_paths(dir, {"--bind", addr})) argv.push_back(arg);
  RunningProgram program(argv, kCleanEnv);
  const auto out = program.wait_for_output("max_connections=", std::chrono::seconds(20));
  ASSERT_TRUE(out.has_value());
  // Soft and hard must both equal the original hard limit, which shows the soft limit was raised
  // all the way.
  EXPECT_NE(out->find(" INFO tovi_local_api: descriptor limit soft=" + hard + " hard=" + hard + " max_connections="),
            std::string::npos)
      << *out;
}

// Under systemd: ready once it listens, and the watchdog fed while it serves.
TEST(Binary, TellsTheServiceManagerItIsReadyAndAlive) {
  TempDir dir;
  // Receives the messages the binary sends to its service manager; NOTIFY_SOCKET tells the binary
  // where this socket is.
  NotifySocket manager((dir / "notify").string());
  const std::uint16_t port = free_port();
  EnvChanges env = kCleanEnv;
  env["NOTIFY_SOCKET"] = manager.address();
  // A short watchdog interval makes the keep-alive messages arrive quickly.
  env["WATCHDOG_USEC"] = "200000";
  RunningProgram program(with_paths(dir, {"--bind", "127.0.0.1:" + std::to_string(port)}), env);
  // READY=1 must be the first message. ASSERT stops the test otherwise, because the checks below
  // rely on the binary listening.
  ASSERT_EQ(manager.receive(std::chrono::seconds(20)), "READY=1");
  HttpClient client(port);
  EXPECT_EQ(client.get("/healthz").status, 204);
  // After serving a request, two keep-alive messages must follow, each within twenty seconds.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(manager.receive(std::chrono::seconds(20)), "WATCHDOG=1");
}

// Work a restart cut off is settled before the service listens, with more
// time to start, since putting a step back may copy the whole runtime.
TEST(Binary, MarksInterruptedWorkBeforeItIsReady) {
  TempDir dir;
  // A record left in the running state, as if a restart had cut the work off.
  write_file(dir / "progress-path.json",
             R"({"state":"running","step":"phase-3-verifying-hermes-install","detail":"d","updated_at_unix":7})");
  NotifySocket manager((dir / "notify").string());
  const std::uint16_t port = free_port();
  EnvChanges env = kCleanEnv;
  env["NOTIFY_SOCKET"] = manager.address();
  RunningProgram program(with_paths(dir, {"--bind", "127.0.0.1:" + std::to_string(port)}), env);
  // More start-up time is requested before READY=1; the order of the two receives checks that
  // order.
  EXPECT_EQ(manager.receive(std::chrono::seconds(20)), "EXTEND_TIMEOUT_USEC=1800000000");
  ASSERT_EQ(manager.receive(std::chrono::seconds(20)), "READY=1");
  // Once ready, the record reads as failed, and its step carries the -interrupted suffix.
  const auto record = tovi::json::Json::parse(HttpClient(port).get("/api/v1/install/progress").body);
  EXPECT_EQ(record["state"], "failed");
  EXPECT_EQ(record["step"], "phase-3-verifying-hermes-install-interrupted");
}

TEST(Binary, WarnsOfASetupTokenShorterThanTwelveCharacters) {
  // Cases on both sides of the boundary: empty and eleven characters warn, while exactly twelve
  // and longer do not.
  for (const auto& [token, warned] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"k3y-is-11ch", true}, {"k3y-is-12chr", false}, {"a-much-longer-setup-token", false}}) {
    SCOPED_TRACE(token);
    TempDir dir;
    EnvChanges env = kCleanEnv;
    env["TOVI_HERMES_SETUP_TOKEN"] = token;
    RunningProgram program(with_paths(dir, {"--bind", "127.0.0.1:" + std::to_string(free_port())}), env);
    // Output is read up to the descriptor limit line, and the warning is searched for in that
    // text.
    const auto out = program.wait_for_output("max_connections=", std::chrono::seconds(20));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->find(" WARN tovi_local_api: the setup token is shorter than 12 characters and can be guessed; "
                        "configure a longer one") != std::string::npos,
              warned)
        << *out;
    // The token must never appear in the output. An empty token is skipped because searching for
    // an empty string always matches.
    if (!token.empty()) {
      EXPECT_EQ(out->find(token), std::string::npos) << *out;
    }
  }
}

TEST(Binary, ServesTheHostNamesAllowedInTheEnvironment) {
  TempDir dir;
  const std::uint16_t port = free_port();
  EnvChanges env = kCleanEnv;
  // Mixed case, with a space after the comma; the cases below show that names match regardless of
  // case, with the space trimmed and the port ignored.
  env["TOVI_HERMES_ALLOWED_HOSTS"] = "Setup.Example, other.lan";
  RunningProgram program(with_paths(dir, {"--bind", "127.0.0.1:" + std::to_string(port)}), env);
  ASSERT_TRUE(program.wait_for_output("listening", std::chrono::seconds(20)));
  for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
           {"setup.example:8081", 204}, {"other.lan", 204}, {"127.0.0.1", 204}, {"evil.example", 421}}) {
    HttpClient client(port);
    // A raw request lets each case choose its own Host header.
    client.send_raw("GET /healthz HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(client.read_response().status, status) << host;
  }
}

}  // namespace
