// Child processes of the Linux build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "oslayer/system.hpp"

namespace oslayer::host {

// Starts `program` (looked up on PATH unless it holds a "/") with `args`,
// standard input from /dev/null, standard output and standard error into
// pipes read to the end, and waits for it; past `time_limit_ms` the child is
// killed and the result is timeout. See System::run_process.
Result<ProcessOutput> spawn_and_capture(std::string_view program, const std::vector<std::string>& args,
                                        std::uint32_t time_limit_ms = no_time_limit);

}  // namespace oslayer::host
