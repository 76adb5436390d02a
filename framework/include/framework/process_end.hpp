#pragma once
// The one way this program's process ends once it has started its threads: the normal end after the
// event loop, the restart and the fatal exits all go through it.

namespace fw {

// Finishes the log (the sink's finish step: the record being written completes, the file is on disk),
// flushes the standard streams, then ends the process with `code` at once. No exit handler, static
// destructor, DLL detach or TLS callback runs: other threads may still run and hold any lock (the
// heap's, the C runtime's, the loader's, the unwinder's), so nothing after the flush may wait on one.
// Windows: TerminateProcess on the process itself; elsewhere _Exit.
[[noreturn]] void end_process(int code);

}  // namespace fw
