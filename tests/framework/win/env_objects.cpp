// The objects both test web-view environments share: strings, the UI thread's queue, streams.
#include "env_objects.hpp"

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <map>

namespace wv2fake {

// ---- strings ---------------------------------------------------------------------------------------

std::wstring wide(std::string_view s) {
  // Empty input returns early. Otherwise the first call, with a null buffer, measures the result
  // in wide characters and the second fills a string of exactly that size. Passing the length
  // explicitly means no terminator is counted, so "héllo" (6 bytes) gives 5 characters.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The same two-pass conversion in the other direction: measure in bytes, then fill.
std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string utf8(const wchar_t* s) { return s ? utf8(std::wstring_view(s)) : std::string(); }

// Room is made for size + 1 characters so the copy is always terminated; "ab" takes 3 wide
// characters. On allocation failure it returns null.
LPWSTR co_string(std::wstring_view s) {
  auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!p) return nullptr;
  std::copy(s.begin(), s.end(), p);
  p[s.size()] = L'\0';
  return p;
}

std::string take(LPWSTR s) {
  // The conversion has to happen before the free, because utf8 reads the buffer. A null pointer
  // converts to "" and is passed to CoTaskMemFree as null.
  std::string out = utf8(s);
  CoTaskMemFree(s);
  return out;
}

// Splits on '\n' and drops a trailing '\r', so CRLF and LF input both work. Lines without a colon
// are skipped. The name is everything before the first colon, and the value loses only its leading
// spaces. For example, "A: 1\r\nB:x" gives (A, 1) and (B, x), and a value of only spaces becomes
// "".
std::vector<std::pair<std::string, std::string>> header_fields(const std::string& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      out.emplace_back(line.substr(0, colon), v);
    }
    at = end + 1;
  }
  return out;
}

std::string Answer::header(std::string_view name) const {
  auto lower = [](std::string_view v) {
    std::string s(v);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
  };
  // Both sides are lower-cased, and the first matching field wins when a header repeats.
  const std::string want = lower(name);
  for (const auto& [n, v] : header_fields(headers))
    if (lower(n) == want) return v;
  return {};
}

namespace {

// ---- work queued on the UI thread, like the runtime's completion callbacks --------------------------

constexpr UINT kRunPosted = WM_APP + 0x57;

std::map<UINT_PTR, std::function<void()>>& timed() {
  // Created on first use and never deleted. It maps each pending timer id from after() to its
  // function.
  static auto* t = new std::map<UINT_PTR, std::function<void()>>();
  return *t;
}

LRESULT CALLBACK poster_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER) {
    // Windows timers repeat, so each one is killed at its first tick to run its function only
    // once. The function is moved out and its entry erased before the call, so it can schedule
    // more work with after() safely. An unknown id is ignored.
    KillTimer(hwnd, wp);
    auto it = timed().find(wp);
    if (it == timed().end()) return 0;
    auto fn = std::move(it->second);
    timed().erase(it);
    fn();
    return 0;
  }
  if (msg == kRunPosted) {
    // lp owns the heap function later() posted, and the unique_ptr deletes it once it has run.
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
    (*fn)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

HWND poster() {
  // The message-only window is made on the first call and belongs to that thread. Queued work runs
  // only while that thread pumps messages.
  static HWND hwnd = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = poster_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PelmarkFakeWebViewQueue";
    RegisterClassW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }();
  return hwnd;
}

}  // namespace

void later(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  // Ownership passes to the posted message; if posting fails, the function is deleted here and
  // never runs.
  if (!PostMessageW(poster(), kRunPosted, 0, reinterpret_cast<LPARAM>(p))) delete p;
}

// `fn` from the queue once `ms` have passed.
void after(UINT ms, std::function<void()> fn) {
  static UINT_PTR next = 0;
  // Ids count up from 1, giving each pending call its own timer. If SetTimer fails, the stored
  // function is dropped and never runs.
  const UINT_PTR id = ++next;
  timed()[id] = std::move(fn);
  if (!SetTimer(poster(), id, ms, nullptr)) timed().erase(id);
}

std::string read_stream(IStream* s) {
  std::string out;
  if (!s) return out;
  char buf[4096];
  ULONG got = 0;
  while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got > 0) out.append(buf, got);
  return out;
}

// ---- the log of a whole-program run, and addresses -----------------------------------------------

namespace {

std::wstring& log_path() {
  // Empty until set_log_file is called; log_line writes nothing while it is empty.
  static std::wstring path;
  return path;
}

}  // namespace

void set_log_file(const std::wstring& path) { log_path() = path; }

void log_line(const std::string& line) {
  if (log_path().empty()) return;
  // The file is opened in append mode and closed for each line, so every line is on disk before
  // the call returns. A file that cannot be opened silently drops the line.
  if (FILE* f = _wfopen(log_path().c_str(), L"ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
  // '*' matches any run of characters; letters compare without regard to case.
  std::size_t p = 0, t = 0, star = std::wstring_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && std::towlower(pattern[p]) == std::towlower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

std::string scheme_of(const std::string& uri) {
  auto colon = uri.find(':');
  std::string s = colon == std::string::npos ? "" : uri.substr(0, colon);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

std::vector<SchemeRegistration> scheme_registrations(ICoreWebView2EnvironmentOptions* options) {
  std::vector<SchemeRegistration> out;
  Ref<ICoreWebView2EnvironmentOptions4> o4;
  // Null options, or options without ICoreWebView2EnvironmentOptions4, give an empty list.
  if (!options || FAILED(options->QueryInterface(wv2stub::Iid<ICoreWebView2EnvironmentOptions4>::value,
                                                 reinterpret_cast<void**>(o4.put()))))
    return out;
  UINT32 n = 0;
  ICoreWebView2CustomSchemeRegistration** list = nullptr;
  if (FAILED(o4->GetCustomSchemeRegistrations(&n, &list)) || !list) return out;
  for (UINT32 i = 0; i < n; ++i) {
    // Each registration is released as its Ref leaves the loop, and the array itself is freed
    // after the loop. A getter that fails leaves that field at its default.
    auto reg = adopt(list[i]);  // the array's references are the caller's
    if (!reg) continue;
    SchemeRegistration s;
    LPWSTR name = nullptr;
    if (SUCCEEDED(reg->get_SchemeName(&name))) s.scheme = take(name);
    BOOL b = FALSE;
    if (SUCCEEDED(reg->get_TreatAsSecure(&b))) s.treat_as_secure = b;
    b = FALSE;
    if (SUCCEEDED(reg->get_HasAuthorityComponent(&b))) s.has_authority = b;
    UINT32 count = 0;
    LPWSTR* origins = nullptr;
    if (SUCCEEDED(reg->GetAllowedOrigins(&count, &origins)) && origins) {
      // Each origin string is freed by take, and then the array that held them.
      for (UINT32 k = 0; k < count; ++k) s.allowed_origins.push_back(take(origins[k]));
      CoTaskMemFree(origins);
    }
    out.push_back(std::move(s));
  }
  CoTaskMemFree(list);
  return out;
}

}  // namespace wv2fake
