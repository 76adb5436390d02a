/*
 * Keeps one process-wide log sink, replaced under a mutex; log and finish_log take a copy of the
 * shared pointer and call it outside the lock.
 */
#include "framework/log.hpp"

#include <memory>
#include <mutex>

namespace fw {
namespace {
struct Installed {
  LogSink sink;
  LogFinish finish;
};
std::mutex sink_mutex;
std::shared_ptr<const Installed> current;
}  // namespace

void set_log_sink(LogSink sink, LogFinish finish) {
  // An empty sink uninstalls both, dropping any finish function with it.
  auto next = sink ? std::make_shared<const Installed>(Installed{std::move(sink), std::move(finish)}) : nullptr;
  std::lock_guard l(sink_mutex);
  current = std::move(next);
}

namespace {
std::shared_ptr<const Installed> installed() {
  std::lock_guard l(sink_mutex);
  return current;
}
}  // namespace

void log(LogLevel level, std::string_view message) {
  if (auto i = installed()) i->sink(level, "pelmark_fw", message);
}

void finish_log() {
  if (auto i = installed(); i && i->finish) i->finish();
}

}  // namespace fw
