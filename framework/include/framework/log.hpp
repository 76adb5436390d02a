#pragma once
// Where the framework's own log records go. Until a sink is installed (the logging facility installs
// one) every record is dropped.
#include <functional>
#include <string_view>

namespace fw {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4 };

using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;
// The sink's last step before the process ends (end_process): the record being written completes, no
// later record starts (one that tries waits for good), and what was written is on disk.
using LogFinish = std::function<void()>;

// Installs (or, with an empty function, removes) the sink and its finish step; safe from any thread.
void set_log_sink(LogSink sink, LogFinish finish = {});
// Writes one record through the sink, if there is one. The framework's target is "pelmark_fw".
void log(LogLevel level, std::string_view message);
// Runs the installed sink's finish step, if it has one (end_process does, just before the end).
void finish_log();

}  // namespace fw
