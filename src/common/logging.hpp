#pragma once

// One structured line per event on standard output:
//   2026-12-13T10:00:00.123456Z  INFO tovi_local_api: message key=value key="two words"

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovi::log {

struct Field {
  std::string_view key;
  std::string value;
};

enum class Level { Trace, Debug, Info, Warn, Error };

// Level from SPDLOG_LEVEL (trace, debug, info, warn, error, critical, off);
// anything else, or nothing, means info.
void init_logging();

// The level a filter text selects; unparsable text gives info.
std::string_view level_filter_name(std::string_view filter);

// The line as written, without the timestamp.
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}

}  // namespace tovi::log
