#pragma once
// Running code on the GTK main context from any thread.
#include <functional>

#include "core/loop_call.hpp"

namespace fw::gtk {

bool on_loop_thread();
void post(std::function<void()> fn);

using fw::run_on_loop;

}  // namespace fw::gtk
