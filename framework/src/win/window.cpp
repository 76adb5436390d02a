// Windows of the application: Win32 top-level windows, each hosting one web view.
#include <windows.h>
#include <dwmapi.h>

#include <cmath>

#include "core/app_core.hpp"
#include "win/backend.hpp"
#include "win/loop.hpp"
#include "win/native_window.hpp"

namespace fw::win {
namespace {

constexpr const wchar_t* kWindowClass = L"PelmarkWindow";

std::shared_ptr<NativeWindow> window_of(HWND hwnd) {
  auto* weak = reinterpret_cast<std::weak_ptr<NativeWindow>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return weak ? weak->lock() : nullptr;
}

void on_destroy(const std::shared_ptr<NativeWindow>& w) {
  w->hwnd = nullptr;
  close_web_view(*w);
  w->destroyed();
}

void simple_event(const std::shared_ptr<NativeWindow>& w, WindowEvent::Kind kind) {
  if (auto core = w->core.lock()) core->window_event(Window(w), WindowEvent{kind, std::nullopt});
}

// Set once the process ends with a failure (backend::stop_pages): the windows' messages no longer
// reach the application.
bool g_stopped = false;

LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto w = window_of(hwnd);
  if (!w || g_stopped) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_CLOSE:
      w->request_close();  // destroys the window unless a handler prevented the close
      return 0;
    case WM_DESTROY: on_destroy(w); return 0;
    case WM_SIZE: fit_web_view(*w); return 0;
    case WM_MOVE:
    case WM_MOVING:
      // The runtime places its own pop-ups (menus, lists, tips) and tells accessibility tools where the
      // page is from the window's position, which it learns only from here.
      if (w->controller) w->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (w->controller) w->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      simple_event(w, WindowEvent::Kind::Focused);
      return 0;
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND:
      if (w->config.transparent) return 1;  // nothing behind the page is painted
      break;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  if (msg == WM_NCDESTROY) {
    delete reinterpret_cast<std::weak_ptr<NativeWindow>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  try {
    return handle(hwnd, msg, wp, lp);
  } catch (...) {
    report_failure(std::current_exception());
    return 0;
  }
}

bool register_class() {
  static const bool ok = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = nullptr;
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return ok;
}

// The icon from 8-bit RGBA rows, top to bottom; null when the image is not whole.
HICON make_icon(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = LONG(icon.width);
  h.bV5Height = -LONG(icon.height);  // top-down
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00ff0000;
  h.bV5GreenMask = 0x0000ff00;
  h.bV5BlueMask = 0x000000ff;
  h.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    out[i + 0] = icon.rgba[i + 2];
    out[i + 1] = icon.rgba[i + 1];
    out[i + 2] = icon.rgba[i + 0];
    out[i + 3] = icon.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(int(icon.width), int(icon.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON result = CreateIconIndirect(&info);
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return result;
}

HICON default_icon(const Icon& icon) {
  static HICON made = make_icon(icon);  // one icon for every window, kept for the process
  return made;
}

DWORD window_style(const WindowConfig& c) {
  DWORD style = c.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  if (!c.resizable) style &= ~DWORD(WS_THICKFRAME | WS_MAXIMIZEBOX);
  if (!c.maximizable) style &= ~DWORD(WS_MAXIMIZEBOX);
  if (!c.minimizable) style &= ~DWORD(WS_MINIMIZEBOX);
  return style | WS_CLIPCHILDREN;
}

DWORD window_ex_style(const WindowConfig& c) { return c.always_on_top ? WS_EX_TOPMOST : 0; }

int scaled(double logical, UINT dpi) { return int(std::lround(logical * dpi / 96.0)); }

// The window's DPI: its monitor's where the system knows per-monitor DPI (Windows 10 1607 on), else
// the system DPI, which is then also what the program is aware of.
UINT window_dpi(HWND hwnd) {
  using GetDpi = UINT(WINAPI*)(HWND);
  static const auto get = user32_function<GetDpi>("GetDpiForWindow");
  if (get) {
    if (UINT dpi = get(hwnd)) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? UINT(dpi) : 96;
}

// Grows a client rectangle to the window's outer one, with the frame drawn at `dpi`; without the
// per-monitor call, the frame at the system DPI.
void add_frame(RECT& rc, DWORD style, DWORD ex, UINT dpi) {
  using AdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjust = user32_function<AdjustForDpi>("AdjustWindowRectExForDpi");
  if (adjust && adjust(&rc, style, FALSE, ex, dpi)) return;
  AdjustWindowRectEx(&rc, style, FALSE, ex);
}

// Sizes the window so that its client area is the definition's size, and places it.
void place(HWND hwnd, const WindowConfig& c, DWORD style, DWORD ex) {
  const UINT dpi = window_dpi(hwnd);
  RECT rc{0, 0, scaled(c.width, dpi), scaled(c.height, dpi)};
  add_frame(rc, style, ex, dpi);
  const int width = rc.right - rc.left, height = rc.bottom - rc.top;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  int x = 0, y = 0;
  if (c.center) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &mi);
    x = mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - width) / 2;
    y = mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - height) / 2;
  } else if (c.x && c.y) {
    x = scaled(*c.x, dpi);
    y = scaled(*c.y, dpi);
  } else {
    flags |= SWP_NOMOVE;  // the system's default position
  }
  SetWindowPos(hwnd, nullptr, x, y, width, height, flags);
}

// Lets the page's own transparency through to the desktop: the compositor blends the window by its
// alpha channel.
void make_see_through(HWND hwnd) {
  DWM_BLURBEHIND bb{};
  bb.dwFlags = DWM_BB_ENABLE | DWM_BB_BLURREGION;
  bb.fEnable = TRUE;
  bb.hRgnBlur = CreateRectRgn(0, 0, -1, -1);  // an empty region: no blur, only the alpha
  DwmEnableBlurBehindWindow(hwnd, &bb);
  if (bb.hRgnBlur) DeleteObject(bb.hRgnBlur);
}

}  // namespace

void NativeWindow::show_native() {
  ShowWindow(hwnd, SW_SHOW);
  show_web_view(*this);
  SetForegroundWindow(hwnd);
}

void NativeWindow::hide_native() {
  ShowWindow(hwnd, SW_HIDE);
  show_web_view(*this);
}

bool NativeWindow::visible_native() const { return IsWindowVisible(hwnd); }

std::string NativeWindow::title_native() const {
  std::wstring text(std::size_t(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  int n = GetWindowTextW(hwnd, text.data(), int(text.size()));
  text.resize(std::size_t(n > 0 ? n : 0));
  return narrow(text);
}

void NativeWindow::destroy_native() { DestroyWindow(hwnd); }

std::shared_ptr<NativeWindow> make_window(AppCore& core, const WindowConfig& config) {
  auto w = std::make_shared<NativeWindow>();
  w->label = config.label;
  w->config = config;
  w->core = core.weak_from_this();
  if (!register_class())
    panic("the window class could not be registered: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));

  const DWORD style = window_style(config), ex = window_ex_style(config);
  auto* weak = new std::weak_ptr<NativeWindow>(w);  // owned by the window, freed on WM_NCDESTROY
  HWND hwnd = CreateWindowExW(ex, kWindowClass, wide(config.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), weak);
  if (!hwnd) {
    delete weak;
    panic("window " + config.label + " could not be created: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  }
  w->hwnd = hwnd;
  place(hwnd, config, style, ex);
  if (HICON icon = default_icon(core.context.default_window_icon)) {
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  if (config.transparent) make_see_through(hwnd);

  w->pending_scripts.push_back(bridge_page_script());
  for (auto& s : core.plugin_scripts()) w->pending_scripts.push_back(std::move(s));
  w->page_held = core.hold_page(w, config.visible);
  create_web_view(w);

  if (config.visible) {
    ShowWindow(hwnd, config.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    UpdateWindow(hwnd);
  }
  return w;
}

// The message box that shows the failure runs a message loop of its own: without this, the pages
// would go on (a page's timer could post the record behind the box), and the backend's timers and
// the windows' messages would reach the application. The web views are closed (their pages end) and
// the windows hidden, so that the box is all the user has to answer.
void stop_windows(AppCore& core) {
  g_stopped = true;
  cancel_timers();
  for (const auto& window : core.window_list()) {
    auto* w = dynamic_cast<NativeWindow*>(window.get());
    if (!w) continue;
    close_web_view(*w);
    if (w->hwnd) ShowWindow(w->hwnd, SW_HIDE);
  }
}

}  // namespace fw::win

namespace fw::backend {

std::shared_ptr<WindowImpl> create_window(AppCore& core, const WindowConfig& config) {
  return win::make_window(core, config);
}

void stop_pages(AppCore& core) { win::stop_windows(core); }

}  // namespace fw::backend
