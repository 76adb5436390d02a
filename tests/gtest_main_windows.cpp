// The test programs' entry point in the Windows build. A test program ends as the program itself does
// (fw::end_process): once the results are written and the standard streams flushed, the process is
// ended at once. An ordinary end runs DLL detach and the C runtime's exit handlers while the threads
// that tests leave behind (pools, readers, the children's waiters) still run; under Wine such an end
// can wait for ever on a lock a terminated thread held, and the test times out after it passed.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  return code;
}
