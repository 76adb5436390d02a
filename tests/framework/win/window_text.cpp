// Prints the texts of a top-level window and of its child windows, one a line: how a test reads a
// message box of another program from outside it. With --foreground, the text of the foreground window.
//   window_text.exe <title>
//   window_text.exe --foreground
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void print_text(HWND hwnd) {
  wchar_t text[4096] = {};
  // WM_GETTEXT with a time limit: a hung program must not hang the reader.
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &got))
    return;
  char out[16384] = {};
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
  std::printf("%s\n", out);
}

// CALLBACK: stdcall on 32-bit Windows, where a lambda has the wrong calling convention.
BOOL CALLBACK print_child_text(HWND child, LPARAM) {
  print_text(child);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  if (std::wstring(argv[1]) == L"--foreground") {
    HWND fg = GetForegroundWindow();
    if (!fg) return 1;
    print_text(fg);
    std::fflush(stdout);
    return 0;
  }
  HWND top = FindWindowW(nullptr, argv[1]);
  if (!top) return 1;
  print_text(top);
  EnumChildWindows(top, print_child_text, 0);
  std::fflush(stdout);
  return 0;
}
