#pragma once
// Running code on the Win32 message loop from any thread.
#include <functional>

#include "core/loop_call.hpp"

namespace fw::win {

bool on_loop_thread();
// Queues `fn` for the loop thread; queued functions run in order once the loop runs.
void post(std::function<void()> fn);
// Handles messages until `done` answers true. Queued functions wait for the loop itself.
void pump_until(const std::function<bool()>& done);

using fw::run_on_loop;

}  // namespace fw::win
