#pragma once
// The levelled logging facade. Until the logging plugin is registered the maximum level is Off and every
// record is dropped; registering it installs the process's logger and sets the level.
#include <string>
#include <string_view>
#include <vector>

namespace pelmark::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

Level max_level();
void write(Level level, std::string_view target, std::string_view message);
// Several records of one level and target, written together: one write to each target.
void write_all(Level level, std::string_view target, const std::vector<std::string>& messages);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }

}  // namespace pelmark::log
