#pragma once
// What the running process is, told by Windows itself (IsWow64Process2), for tests that check the
// machine's architecture against it: a 32-bit process on 64-bit Windows (WoW64) sees its own x86
// architecture in GetSystemInfo, and the machine's only in the calls made for that.
#include <windows.h>

#include <cstdint>
#include <optional>

namespace ostest {

struct ProcessKind {
  bool wow64 = false;                     // a 32-bit process on 64-bit Windows
  std::uint16_t native_architecture = 0;  // PROCESSOR_ARCHITECTURE_* of the machine
};

// Empty where the system lacks IsWow64Process2 (before Windows 10 1709).
inline std::optional<ProcessKind> process_kind() {
  using Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2")));
  USHORT process = 0, native = 0;
  if (!fn || !fn(GetCurrentProcess(), &process, &native)) return std::nullopt;
  ProcessKind k;
  k.wow64 = process != IMAGE_FILE_MACHINE_UNKNOWN;
  switch (native) {
    case IMAGE_FILE_MACHINE_AMD64: k.native_architecture = PROCESSOR_ARCHITECTURE_AMD64; break;
    case IMAGE_FILE_MACHINE_ARM64: k.native_architecture = PROCESSOR_ARCHITECTURE_ARM64; break;
    case IMAGE_FILE_MACHINE_I386: k.native_architecture = PROCESSOR_ARCHITECTURE_INTEL; break;
    default: k.native_architecture = PROCESSOR_ARCHITECTURE_UNKNOWN; break;
  }
  return k;
}

}  // namespace ostest
