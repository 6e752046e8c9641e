/*
 * Turns events into single lines of the form "LEVEL target: message key=value" and writes them
 * through one spdlog logger on standard output. init_logging builds that logger once and takes its
 * threshold from SPDLOG_LEVEL through level_filter_name. event checks the threshold before
 * format_event builds the text. Values that would blur the key=value split are quoted and escaped.
 */
#include "common/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace tovi::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  // Reached only for a value outside the enumeration, which then logs at info.
  return spdlog::level::info;
}

std::string_view level_label(Level level) {
  switch (level) {
    // Labels are padded to five characters so messages line up across levels.
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return " INFO";
}

bool needs_quotes(std::string_view value) {
  // An empty value is quoted so it shows as key="" rather than a bare key=.
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Spaces, control bytes, quotes, '=' and backslashes would make the line ambiguous to split;
    // bytes from 0x80 up pass unquoted.
    return u <= 0x20 || u == 0x7F || c == '"' || c == '=' || c == '\\';
  });
}

void append_quoted(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::once_flag init_once;

}  // namespace

std::string_view level_filter_name(std::string_view filter) {
  std::string lower(filter);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kKnown[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};
  // Aliases are checked first, then exact names. The match returned views the static table, not
  // the local copy, so it outlives the call.
  if (lower == "warning") return "warn";
  if (lower == "err") return "error";
  for (auto known : kKnown) {
    if (lower == known) return known;
  }
  return "info";
}

void init_logging() {
  // Later calls do nothing, so the level is read from the environment only once.
  std::call_once(init_once, [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("tovi", std::move(sink));
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc));
    const char* env = std::getenv("SPDLOG_LEVEL");
    const std::string_view name = level_filter_name(env == nullptr ? "" : env);
    if (name == "critical") {
      logger->set_level(spdlog::level::critical);
    } else {
      logger->set_level(spdlog::level::from_str(std::string(name)));
    }
    // Flushes after every line, so nothing waits in a buffer.
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  });
}

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + message.size());
  line += level_label(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    // Keys are written as given; only values are checked.
    if (needs_quotes(f.value)) {
      append_quoted(line, f.value);
    } else {
      line += f.value;
    }
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto logger = spdlog::default_logger_raw();
  const auto lvl = to_spdlog(level);
  // Filtered events return before any formatting is done.
  if (!logger->should_log(lvl)) return;
  logger->log(lvl, "{}", format_event(level, target, message, fields));
}

}  // namespace tovi::log
