/*
 * Runs one external command to its end. The program is resolved on PATH and the environment is
 * built from the service's own plus the caller's overrides. posix_spawn then starts it with two
 * output pipes and an optional input socket. drain feeds the input and gathers the output under an
 * optional deadline, and reap collects the exit status. A time-out or an I/O failure kills the
 * child, and its process group as well when a time limit is set. The outcome becomes a
 * CommandResult with the exit code or signal, short excerpts for messages and, on request, the
 * full text or raw stdout bytes.
 */
#include "provisioner/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"

// The process environment, walked entry by entry at each spawn to build the child's.
extern char** environ;

namespace tovi::provisioner {

namespace {

// Counted in code points after UTF-8 repair, not in bytes.
constexpr std::size_t kExcerptChars = 240;

// The service's own secret; no child needs it, so it is not handed down unless
// a caller passes it explicitly.
constexpr std::string_view kWithheldVariable = "TOVI_HERMES_SETUP_TOKEN";

// Sole owner of one descriptor. A move leaves the source at -1, so each descriptor is closed at
// most once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Pairs init with destroy for the spawn actions and attributes, so every early return in
// execute_command frees them. They are handled by address, hence not copyable.
class SpawnResources {
 public:
  SpawnResources() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Like execvp: a name with a slash is used as given; otherwise the first
// executable non-directory entry on PATH. EACCES when only unusable ones exist.
std::expected<std::string, int> resolve_program(const std::string& program,
                                                const std::map<std::string, std::string>& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  // A name with a slash is not checked here; posix_spawn reports a failure to start it.
  if (program.find('/') != std::string::npos) return program;
  std::string search;
  // The caller's PATH override wins over the service's own, so the search uses the PATH the child
  // will see.
  if (auto it = env.find("PATH"); it != env.end()) {
    search = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    search = p;
  } else {
    search = "/bin:/usr/bin";
  }
  bool denied = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = search.find(':', start);
    // When there is no further colon, npos as the length takes the rest. Example: "/usr/bin::/bin"
    // yields "/usr/bin", "", then "/bin".
    std::string_view dir = std::string_view(search).substr(start, end == std::string::npos ? end : end - start);
    // An empty entry means the current directory, as with execvp.
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    candidate += '/';
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // A file found but not executable is remembered, and the search goes on to later
      // directories.
      denied = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::unexpected(denied ? EACCES : ENOENT);
}

// Keeps each inherited entry unless the caller overrides its name or it is the withheld variable,
// then appends the overrides in map order. Example: an inherited PATH plus PATH=/x from the caller
// leaves only PATH=/x. An entry without '=' is matched by its whole text.
std::vector<std::string> build_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (extra.contains(std::string(name)) || name == kWithheldVariable) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

std::expected<std::pair<Fd, Fd>, int> make_pipe() {
  int fds[2];
  // The close-on-exec flag is set in the same call that creates the pipe, so no spawn on another
  // thread can inherit it before the flag is set.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// A socket rather than a pipe for standard input: writes to it can carry
// MSG_NOSIGNAL. The service does not ignore SIGPIPE, and a command that exits
// without reading its input must not end the service.
std::expected<std::pair<Fd, Fd>, int> make_input_socket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(errno);
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// Standard input still to be written; the descriptor is closed once it all is.
struct PendingInput {
  Fd fd;
  std::string_view bytes;
};

// Reads both outputs until they close and writes the input as the command
// takes it, never waiting on one while the other could go on: a command that
// does not read its input cannot stall the loop. False when the deadline
// passed first.
std::expected<bool, int> drain(Fd& out_fd, Fd& err_fd, PendingInput& input, std::string& out, std::string& err,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Slots 0 and 1 are stdout and stderr and index sinks; slot 2 is the input socket and has no
  // sink.
  constexpr std::size_t kInputSlot = 2;
  std::array<Fd*, 3> fds{&out_fd, &err_fd, &input.fd};
  std::array<std::string*, 2> sinks{&out, &err};
  // One buffer serves the reads and caps each send at 64 KiB.
  char buf[65536];
  while (out_fd.get() >= 0 || err_fd.get() >= 0 || input.fd.get() >= 0) {
    int timeout = -1;
    if (deadline) {
      // Rounded up so a deadline not yet reached never reads as passed. Example: 0.4 ms left gives
      // a 1 ms wait, not 0 and an early false.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Capped at 2^30 ms so the value fits poll's int timeout.
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    std::array<pollfd, 3> polled{};
    nfds_t count = 0;
    // Closed descriptors are left out of polled, so which maps each poll entry back to its slot.
    std::array<std::size_t, 3> which{};
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i]->get() < 0) continue;
      polled[count] = pollfd{fds[i]->get(), static_cast<short>(i == kInputSlot ? POLLOUT : POLLIN), 0};
      which[count++] = i;
    }
    // On EINTR the loop starts over, and the wait is recomputed from the deadline.
    const int ready = ::poll(polled.data(), count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    for (nfds_t k = 0; k < count; ++k) {
      // Any event, hang-up or error included, leads to a send or read, whose result closes the
      // slot or fails.
      if (polled[k].revents == 0) continue;
      Fd& fd = *fds[which[k]];
      if (which[k] == kInputSlot) {
        const std::size_t len = std::min(input.bytes.size(), sizeof buf);
        // MSG_DONTWAIT turns a full socket buffer into EAGAIN instead of a block. MSG_NOSIGNAL
        // turns a child that stopped reading into EPIPE instead of a signal.
        const ssize_t n = ::send(fd.get(), input.bytes.data(), len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
          input.bytes.remove_prefix(static_cast<std::size_t>(n));
          // Closing once all is sent lets the child read end-of-file.
          if (input.bytes.empty()) fd.reset();
        } else if (errno == EPIPE || errno == ECONNRESET) {
          // The command is done with its input; the rest is not wanted.
          fd.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          return std::unexpected(errno);
        }
        continue;
      }
      // 0 is end-of-file and closes that output. EINTR and EAGAIN are retried on the next round.
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(errno);
      }
    }
  }
  // True once all three slots are closed. The child itself may still be running; reap waits for
  // it.
  return true;
}

// Blocks until the child ends, retrying on EINTR, and returns the raw wait status for the W
// macros.
std::expected<int, int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

}  // namespace

// display holds only the command text, without the /bin/sh wrapper.
CommandSpec CommandSpec::shell(std::string source, std::string command) {
  CommandSpec cmd;
  cmd.display = command;
  cmd.program = "/bin/sh";
  cmd.args = {"-lc", std::move(command)};
  cmd.source = std::move(source);
  return cmd;
}

// display joins the program and args with single spaces and no quoting, so it is for messages
// only. Example: "ls" with {"-l", "a b"} shows "ls -l a b".
CommandSpec CommandSpec::direct(std::string source, std::string program, std::vector<std::string> args) {
  CommandSpec cmd;
  cmd.display = program;
  for (const auto& arg : args) {
    cmd.display += ' ';
    cmd.display += arg;
  }
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.source = std::move(source);
  return cmd;
}

// An empty view for a number not listed, so exit_status_text adds no name. Signals that not every
// platform defines sit under #ifdef.
std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
#ifdef SIGPWR
    case SIGPWR: return "SIGPWR";
#endif
    case SIGSYS: return "SIGSYS";
    default: return {};
  }
}

// Example: signal 9 with a core dump gives "signal: 9 (SIGKILL) (core dumped)". With neither an
// exit code nor a signal, the text is "unknown exit status".
std::string CommandResult::exit_status_text() const {
  if (exit_code) return fmt::format("exit status: {}", *exit_code);
  if (!signal) return "unknown exit status";
  std::string text = fmt::format("signal: {}", *signal);
  if (const auto name = signal_name(*signal); !name.empty()) text += fmt::format(" ({})", name);
  if (core_dumped) text += " (core dumped)";
  return text;
}

// Repairs UTF-8, trims, then keeps up to kExcerptChars code points. A decode length of 0 still
// advances one byte, so the loop ends. Exactly 240 code points come back whole; 300 become the
// first 240 plus "...".
std::string truncate_output(std::string_view text) {
  const std::string valid = common::to_valid_utf8(text);
  const std::string_view trimmed = common::trim(valid);
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < trimmed.size() && chars < kExcerptChars) {
    char32_t c = 0;
    const std::size_t len = common::decode_utf8(trimmed, pos, c);
    pos += len == 0 ? 1 : len;
    ++chars;
  }
  if (pos >= trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, pos)) + "...";
}

std::string command_failed_error(std::string_view what, std::string_view display,
                                 const CommandResult& result) {
  // Example: "install command failed: <display> (exit code 100)", followed by ": " and the stderr
  // excerpt when there is one.
  std::string message = fmt::format("{} command failed: {} ({})", what, display, result.status);
  if (!result.stderr_excerpt.empty()) {
    message += ": ";
    message += result.stderr_excerpt;
  }
  return message;
}

std::expected<CommandResult, ProvisionerError> execute_command(
    const CommandSpec& cmd, const std::map<std::string, std::string>& environment,
    std::optional<std::chrono::milliseconds> time_limit, OutputCapture capture, const CommandStreams& streams) {
  using common::has_nul;
  // These strings become C strings, where a NUL would cut them short. An empty name, or one with
  // '=', would make an entry that cannot be read back as name=value.
  bool nul = has_nul(cmd.program);
  for (const auto& arg : cmd.args) nul = nul || has_nul(arg);
  for (const auto& [name, value] : environment) {
    nul = nul || has_nul(name) || has_nul(value) || name.find('=') != std::string::npos || name.empty();
  }
  if (nul) return std::unexpected(ProvisionerError{ProvisionerError::Kind::Io, "nul byte found in provided data"});

  // Resolved before any descriptor is made, so a missing program opens nothing.
  auto program = resolve_program(cmd.program, environment);
  if (!program) return std::unexpected(ProvisionerError::io_errno(program.error()));

  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(ProvisionerError::io_errno(out_pipe.error()));
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(ProvisionerError::io_errno(err_pipe.error()));
  PendingInput input;
  Fd child_input;
  // Without input, stdin is /dev/null, so a command that reads its input sees end-of-file at once.
  if (streams.input) {
    auto sockets = make_input_socket();
    if (!sockets) return std::unexpected(ProvisionerError::io_errno(sockets.error()));
    input.fd = std::move(sockets->first);
    input.bytes = *streams.input;
    child_input = std::move(sockets->second);
  }

  // envp and argv point into these strings, which must stay alive until posix_spawn returns.
  std::vector<std::string> env_strings = build_environment(environment);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(cmd.args.size() + 1);
  // argv[0] is the program as given, not the resolved path.
  argv_strings.push_back(cmd.program);
  argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnResources res;
  // The pipes and the input socket are close-on-exec; only the duplicates on
  // 0, 1 and 2 survive, so children started concurrently by other threads
  // never hold our pipes open.
  if (child_input.get() >= 0) {
    ::posix_spawn_file_actions_adddup2(&res.actions, child_input.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&res.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&res.actions, out_pipe->second.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&res.actions, err_pipe->second.get(), STDERR_FILENO);
  // Nor does anything else of the service reach the child: a descriptor opened
  // without close-on-exec (the listener, a client connection) would otherwise
  // stay open in whatever the command leaves running.
  ::posix_spawn_file_actions_addclosefrom_np(&res.actions, STDERR_FILENO + 1);

  // The child starts with no blocked signals and every signal at its default action, whatever the
  // service has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigmask(&res.attr, &empty);
  sigset_t defaults;
  sigfillset(&defaults);
  ::posix_spawnattr_setsigdefault(&res.attr, &defaults);
  if (time_limit) {
    // Own process group, so a time-out ends whatever the command started too.
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&res.attr, 0);
  }
  ::posix_spawnattr_setflags(&res.attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &res.actions, &res.attr, argv.data(), envp.data());
  // The parent's write ends close right after the spawn, whether it succeeded or not. drain then
  // sees end-of-file only when the child's own copies close.
  out_pipe->second.reset();
  err_pipe->second.reset();
  child_input.reset();
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(ProvisionerError::io_errno(rc));
  // With nothing to send, the socket closes at once and the child reads end-of-file.
  if (input.bytes.empty()) input.fd.reset();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;

  std::string out;
  std::string err;
  auto drained = drain(out_pipe->first, err_pipe->first, input, out, err, deadline);
  bool timed_out = false;
  // An error from drain leaves timed_out false; a false value means the deadline passed.
  if (!drained || !*drained) {
    timed_out = drained.has_value();
    // The group is signalled only when one was created for the child.
    if (time_limit) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  out_pipe->first.reset();
  err_pipe->first.reset();
  input.fd.reset();
  // Reaped even when drain failed, so no finished child is left unwaited before the error returns.
  auto status = reap(pid);
  if (!status) return std::unexpected(ProvisionerError::io_errno(status.error()));
  if (!drained) return std::unexpected(ProvisionerError::io_errno(drained.error()));

  CommandResult result;
  // Exactly one of exit_code and signal is set when the status shows an exit or a termination by
  // signal.
  if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.signal = WTERMSIG(*status);
    result.core_dumped = WCOREDUMP(*status);
  }
  result.timed_out = timed_out;
  // A command killed by a signal has no exit_code and so is never a success.
  result.success = !timed_out && result.exit_code == 0;
  if (timed_out) {
    // Example: a 30000 ms limit gives "timed out after 30 s, signal: 9 (SIGKILL)".
    result.status = fmt::format("timed out after {}, {}", format_time_limit(*time_limit), result.exit_status_text());
  } else if (result.exit_code) {
    result.status = fmt::format("exit code {}", *result.exit_code);
  } else {
    result.status = result.exit_status_text();
  }
  result.stdout_excerpt = truncate_output(out);
  result.stderr_excerpt = truncate_output(err);
  // Excerpts are always filled. The repaired full text only comes with Full, and the raw stdout
  // bytes only with raw_stdout.
  if (capture == OutputCapture::Full) {
    result.stdout_text = common::to_valid_utf8(out);
    result.stderr_text = common::to_valid_utf8(err);
  }
  // Moved out last, after the excerpts and full text have been taken from out.
  if (streams.raw_stdout) result.stdout_bytes = std::move(out);
  return result;
}

std::string format_time_limit(std::chrono::milliseconds limit) {
  // Example: 30000 ms prints "30 s", while 1500 ms prints "1500 ms".
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

}  // namespace tovi::provisioner
