// Fan-out of one progress change to many event streams, as a client sees it.
//
// Opens N streams (GET /api/v1/install/progress/stream) on one epoll loop,
// waits until each has its first event, then triggers a change of the
// progress record from outside (POST /api/v1/recovery/clear-staged-config)
// and records, for every stream, the time from sending the trigger to having
// the whole new event. Prints one JSON line on standard output: the
// percentiles of those times, the streams that missed the change, and the
// server's RSS with the streams open (read from /proc/PID/status).
//
// A Python client is slower than the server at 10,000 streams, hence C++.
//
//   stream_client --port P --streams N [--changes K] [--server-pid PID]
//                 [--in-flight M] [--timeout S]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStreamRequest =
    "GET /api/v1/install/progress/stream HTTP/1.1\r\nhost: 127.0.0.1\r\naccept: text/event-stream\r\n\r\n";
constexpr std::string_view kTriggerRequest =
    "POST /api/v1/recovery/clear-staged-config HTTP/1.1\r\nhost: 127.0.0.1\r\n"
    "x-tovi-local-write: setup-ui\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
// Events go out one per chunk, so the chunk framing never splits these.
constexpr std::string_view kEventStart = "event: install-progress\n";
constexpr std::string_view kEventEnd = "\n\n";
constexpr std::uint64_t kTriggerTag = std::numeric_limits<std::uint64_t>::max();

struct Options {
  std::uint16_t port = 0;
  std::size_t streams = 0;
  unsigned changes = 1;
  long server_pid = 0;
  std::size_t in_flight = 256;
  double timeout_s = 60;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "stream_client: %s\n", message.c_str());
  std::exit(2);
}

template <class T>
T number(std::string_view name, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) die("bad value for " + std::string(name));
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) die("missing value for " + std::string(arg));
    std::string_view value = argv[++i];
    if (arg == "--port") o.port = number<std::uint16_t>(arg, value);
    else if (arg == "--streams") o.streams = number<std::size_t>(arg, value);
    else if (arg == "--changes") o.changes = number<unsigned>(arg, value);
    else if (arg == "--server-pid") o.server_pid = number<long>(arg, value);
    else if (arg == "--in-flight") o.in_flight = number<std::size_t>(arg, value);
    else if (arg == "--timeout") o.timeout_s = number<double>(arg, value);
    else die("unknown option " + std::string(arg));
  }
  if (o.port == 0 || o.streams == 0 || o.changes == 0 || o.in_flight == 0) {
    die("usage: stream_client --port P --streams N [--changes K] [--server-pid PID] [--in-flight M] [--timeout S]");
  }
  return o;
}

void raise_descriptor_limit(std::size_t needed) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) die("getrlimit failed");
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < needed) {
    die("descriptor limit " + std::to_string(rl.rlim_cur) + " is below the " + std::to_string(needed) +
        " needed; raise it with ulimit -n");
  }
}

std::optional<long> rss_kib(long pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

int connect_loopback(std::uint16_t port, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Stream {
  int fd = -1;
  bool sent = false;
  bool head = false;  // the response head has arrived
  bool failed = false;
  unsigned events = 0;
  Clock::time_point last_event{};
  std::string pending;  // an unfinished head or event
};

// Counts the whole events in what the stream has received so far.
void take_bytes(Stream& s, std::string_view data, Clock::time_point now) {
  s.pending.append(data);
  std::size_t from = 0;
  if (!s.head) {
    auto end = s.pending.find("\r\n\r\n");
    if (end == std::string::npos) return;
    if (s.pending.compare(0, 12, "HTTP/1.1 200") != 0) {
      s.failed = true;
      return;
    }
    s.head = true;
    from = end + 4;
  }
  for (;;) {
    auto start = s.pending.find(kEventStart, from);
    if (start == std::string::npos) {
      // Keep a tail that may be the beginning of the next event line.
      auto keep = std::min(s.pending.size() - from, kEventStart.size() - 1);
      s.pending.erase(0, s.pending.size() - keep);
      return;
    }
    auto end = s.pending.find(kEventEnd, start + kEventStart.size());
    if (end == std::string::npos) {
      s.pending.erase(0, start);
      return;
    }
    ++s.events;
    s.last_event = now;
    from = end + kEventEnd.size();
  }
}

class Client {
 public:
  explicit Client(const Options& o) : o_(o), streams_(o.streams) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die("epoll_create1 failed");
  }

  // Opens every stream, at most in_flight at a time, and waits for each first event.
  std::size_t open_all() {
    const auto deadline = Clock::now() + timeout();
    std::size_t next = 0;
    std::size_t waiting = 0;  // opened, first event not yet here
    while (next < streams_.size() || waiting > 0) {
      while (next < streams_.size() && waiting < o_.in_flight) {
        Stream& s = streams_[next];
        s.fd = connect_loopback(o_.port, true);
        if (s.fd < 0) {
          s.failed = true;
        } else {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLOUT;
          ev.data.u64 = next;
          ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
          ++waiting;
        }
        ++next;
      }
      if (Clock::now() > deadline) break;
      poll(10, [&](Stream& s, bool was_ready) {
        if (!was_ready && (s.events > 0 || s.failed)) --waiting;
      });
    }
    return live_count();
  }

  // One change of the record: the time until each open stream has one more event.
  void change(std::vector<double>& latencies_ms, std::size_t& missed, double& trigger_ms, bool& trigger_ok) {
    std::vector<unsigned> before(streams_.size());
    std::vector<bool> arrived_at(streams_.size());
    std::size_t expected = 0;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      before[i] = streams_[i].events;
      if (live(streams_[i])) ++expected;
    }
    trigger_fd_ = connect_loopback(o_.port, false);
    if (trigger_fd_ < 0) die("cannot connect for the trigger");
    trigger_answer_.clear();
    trigger_answered_.reset();
    const auto t0 = Clock::now();
    if (::send(trigger_fd_, kTriggerRequest.data(), kTriggerRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kTriggerRequest.size())) {
      die("cannot send the trigger");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTriggerTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, trigger_fd_, &ev);

    const auto deadline = t0 + timeout();
    std::size_t arrived = 0;
    while ((arrived < expected || trigger_fd_ >= 0) && Clock::now() < deadline) {
      poll(100, [&](Stream& s, bool) {
        auto i = static_cast<std::size_t>(&s - streams_.data());
        if (s.events > before[i] && !arrived_at[i]) {
          latencies_ms.push_back(ms(s.last_event - t0));
          arrived_at[i] = true;
          ++arrived;
        }
      });
      if (trigger_fd_ >= 0 && (trigger_eof_ || trigger_answered_)) close_trigger();
    }
    if (trigger_fd_ >= 0) close_trigger();
    missed += expected - arrived;
    trigger_ok = trigger_answer_.compare(0, 12, "HTTP/1.1 200") == 0;
    trigger_ms = trigger_answered_ ? ms(*trigger_answered_ - t0) : -1;
  }

  std::size_t live_count() const {
    return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), live));
  }

 private:
  static bool live(const Stream& s) { return s.fd >= 0 && !s.failed && s.events > 0; }
  static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
  std::chrono::milliseconds timeout() const {
    return std::chrono::milliseconds(static_cast<long>(o_.timeout_s * 1000));
  }

  // Waits up to timeout_ms for readiness and feeds what arrived; calls
  // on_stream(stream, was_ready) for every stream it touched, was_ready
  // telling whether it had its first event (or had failed) before.
  template <class F>
  void poll(int timeout_ms, F on_stream) {
    epoll_event events[1024];
    int n = ::epoll_wait(epoll_, events, 1024, timeout_ms);
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == kTriggerTag) {
        read_trigger();
        continue;
      }
      Stream& s = streams_[events[k].data.u64];
      const bool was_ready = s.events > 0 || s.failed;
      if (!s.sent && (events[k].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || ::send(s.fd, kStreamRequest.data(), kStreamRequest.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(kStreamRequest.size())) {
          fail(s);
        } else {
          s.sent = true;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = events[k].data.u64;
          ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
        }
      }
      if (!s.failed && s.sent && (events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
        char buf[4096];
        for (;;) {
          ssize_t got = ::recv(s.fd, buf, sizeof buf, 0);
          if (got > 0) {
            // Stamped per read: a batch of a thousand streams takes a while to read.
            take_bytes(s, {buf, static_cast<std::size_t>(got)}, Clock::now());
            if (s.failed) break;
            // A short read emptied the socket; the poll is level-triggered,
            // so a read that would only say so is not needed.
            if (static_cast<std::size_t>(got) < sizeof buf) break;
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got < 0 && errno == EINTR) continue;
          fail(s);  // the server closed the stream, or an error
          break;
        }
        if (s.failed) fail(s);
      }
      on_stream(s, was_ready);
    }
  }

  void fail(Stream& s) {
    s.failed = true;
    if (s.fd >= 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
      ::close(s.fd);
      s.fd = -1;
    }
  }

  void read_trigger() {
    char buf[1024];
    for (;;) {
      ssize_t got = ::recv(trigger_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) {
        trigger_answer_.append(buf, static_cast<std::size_t>(got));
        if (!trigger_answered_ && trigger_answer_.find("\r\n\r\n") != std::string::npos) {
          trigger_answered_ = Clock::now();
        }
        continue;
      }
      if (got == 0) trigger_eof_ = true;
      if (got < 0 && errno == EINTR) continue;
      break;
    }
  }

  void close_trigger() {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, trigger_fd_, nullptr);
    ::close(trigger_fd_);
    trigger_fd_ = -1;
    trigger_eof_ = false;
  }

  Options o_;
  std::vector<Stream> streams_;
  int epoll_ = -1;
  int trigger_fd_ = -1;
  bool trigger_eof_ = false;
  std::string trigger_answer_;
  std::optional<Clock::time_point> trigger_answered_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return -1;
  // Nearest rank.
  auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * static_cast<double>(sorted.size()))));
  return sorted[std::min(rank, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  raise_descriptor_limit(o.streams + 64);

  Client client(o);
  const auto open_start = Clock::now();
  const std::size_t opened = client.open_all();
  const double open_s = std::chrono::duration<double>(Clock::now() - open_start).count();
  // Let the server finish its own bookkeeping of the new streams before its RSS is read.
  ::usleep(200'000);
  const auto rss_open = rss_kib(o.server_pid);

  std::vector<double> latencies;
  latencies.reserve(opened * o.changes);
  std::size_t missed = 0;
  double trigger_ms_max = 0;
  bool triggers_ok = opened > 0;
  for (unsigned c = 0; c < o.changes && opened > 0; ++c) {
    double trigger_ms = 0;
    bool ok = false;
    client.change(latencies, missed, trigger_ms, ok);
    triggers_ok = triggers_ok && ok;
    trigger_ms_max = std::max(trigger_ms_max, trigger_ms);
    ::usleep(100'000);
  }
  const auto rss_after = rss_kib(o.server_pid);
  std::sort(latencies.begin(), latencies.end());

  std::printf(
      "{\"streams\": %zu, \"opened\": %zu, \"open_s\": %.3f, \"changes\": %u, \"samples\": %zu, \"missed\": %zu, "
      "\"still_open\": %zu, \"triggers_ok\": %s, \"trigger_ms_max\": %.3f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, "
      "\"max_ms\": %.3f, \"rss_open_kib\": %ld, \"rss_after_kib\": %ld}\n",
      o.streams, opened, open_s, o.changes, latencies.size(), missed, client.live_count(),
      triggers_ok ? "true" : "false", trigger_ms_max, percentile(latencies, 50), percentile(latencies, 99),
      latencies.empty() ? -1.0 : latencies.back(), rss_open.value_or(-1), rss_after.value_or(-1));
  return opened > 0 && triggers_ok ? 0 : 1;
}
