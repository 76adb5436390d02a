#pragma once

namespace app_lib {

// Puts the application together and hands this thread to the event loop; never returns.
[[noreturn]] void run();

}  // namespace app_lib
