#include "framework/panic.hpp"

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <gtk/gtk.h>

#include <cerrno>
#endif

namespace fw {

#ifdef _WIN32
namespace {

std::wstring wide(std::string_view utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

// The executable's name without its folder and extension ("pelmark").
std::wstring program_name() {
  wchar_t path[MAX_PATH] = L"";
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n < MAX_PATH ? n : 0);
  auto slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  auto dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) name.erase(dot);
  return name;
}

}  // namespace

void show_fatal_error(std::string_view text) {
  MessageBoxW(nullptr, wide(text).c_str(), program_name().c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}
#else
void show_fatal_error(std::string_view text) {
  // Without a display there is nobody to show it to; standard error has the text.
  if (!gtk_init_check(nullptr, nullptr)) return;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", valid);
  g_free(valid);
  // Named like the Windows build's box: the executable's name ("pelmark").
  gtk_window_set_title(GTK_WINDOW(box), program_invocation_short_name);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_set_urgency_hint(GTK_WINDOW(box), TRUE);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}
#endif

}  // namespace fw
