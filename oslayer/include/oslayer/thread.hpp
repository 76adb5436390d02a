// Threads that nobody joins: they run on until their function returns, or until the process ends.
#pragma once

#include <functional>

namespace oslayer {

// Runs `fn` on a thread of its own, made detached from its start. Use it instead of
// std::thread(fn).detach(): with the POSIX threads library of the Windows build (winpthreads), a
// thread detached after its function has returned, while its thread-detach callbacks still wait for
// the loader lock, leaves its record to the next thread that starts, and those callbacks then clear
// it: that next thread ends without running its function. A thread detached from its start gives its
// record back before it ends. An exception that leaves `fn` ends the program (std::terminate), as on
// a std::thread. Throws std::system_error when no thread can be made.
void start_detached(std::function<void()> fn);

}  // namespace oslayer
