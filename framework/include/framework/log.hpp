#pragma once
// Where the framework's own log records go. Until a sink is installed (the logging facility installs
// one) every record is dropped.
#include <functional>
#include <string_view>

namespace fw {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4 };

using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Installs (or, with an empty function, removes) the sink; safe from any thread.
void set_log_sink(LogSink sink);
// Writes one record through the sink, if there is one. The framework's target is "pelmark_fw".
void log(LogLevel level, std::string_view message);

}  // namespace fw
