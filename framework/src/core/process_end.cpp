#include "framework/process_end.hpp"

#include <cstdio>
#include <cstdlib>

#include "framework/log.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fw {

void end_process(int code) {
  finish_log();
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  // ExitProcess (and _Exit, which calls it) terminates the other threads wherever they are and then
  // runs the DLLs' detach and the TLS callbacks of the C runtime and of the threads library, which
  // take the locks a terminated thread may have held: the process can then wait for ever. Ending the
  // process itself runs none of them; the call does not return when it succeeds.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
#endif
  std::_Exit(code);
}

}  // namespace fw
