/*
 * Builds the framework context on a dedicated thread with an 8 MiB stack. create_app_context makes
 * a shared ContextSlot, passes it with the descriptor and the build function through a heap
 * ThreadStart, and joins. The thread stores either the context or the caught exception in the
 * slot. After the join a context is returned; anything else writes the panic line, shows a fatal
 * error and ends the process with code 101.
 */
#include "lib/context_creation.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "app_settings/settings.hpp"
#include "framework/panic.hpp"
#include "framework/process_end.hpp"

namespace app_lib {
namespace {

using BuildFn = std::function<fw::Context(EmbeddedAssetDescriptor)>;

// create_app_context allocates this on the heap and passes it as the raw thread argument.
// Ownership moves to the thread once it has started.
struct ThreadStart {
  EmbeddedAssetDescriptor descriptor;
  std::shared_ptr<ContextSlot> slot;
  BuildFn build;
};

void run_thread(ThreadStart* start) {
  // Retaking ownership here frees the ThreadStart when run_thread returns.
  std::unique_ptr<ThreadStart> s(start);
  context_creation_thread(s->descriptor, std::move(s->slot), s->build);
}

// The operating system's own text for its error code (GetLastError's on Windows, errno's elsewhere).
std::string os_error_debug(int code) {
#ifdef _WIN32
  const std::string message = std::system_category().message(code);
#else
  const std::string message = std::strerror(code);
#endif
  return "Os { code: " + std::to_string(code) + ", message: " + fw::debug_quote(message) + " }";
}

[[noreturn]] void thread_start_failed(int code) {
  fw::panic("unable to create thread with 8MiB stack: " + os_error_debug(code));
}

#ifdef _WIN32
// Names the calling thread where the system can (SetThreadDescription came with Windows 10 1607).
void name_this_thread(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // The function is looked up at run time, so on systems without it the thread simply stays
  // unnamed.
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto set = kernel ? reinterpret_cast<SetDescription>(
                          reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "SetThreadDescription")))
                    : nullptr;
  if (set == nullptr) return;
  const std::wstring wide(name.begin(), name.end());  // the name is ASCII
  set(::GetCurrentThread(), wide.c_str());
}

DWORD WINAPI thread_entry(LPVOID arg) {
  name_this_thread(kContextThreadName);
  run_thread(static_cast<ThreadStart*>(arg));
  return 0;
}

void start_and_join(std::unique_ptr<ThreadStart> start) {
  HANDLE h = CreateThread(nullptr, kContextThreadStack, &thread_entry, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                          nullptr);
  if (h == nullptr) thread_start_failed(static_cast<int>(GetLastError()));
  // Released only after CreateThread succeeded. From here run_thread deletes the ThreadStart; the
  // failure path panics while the unique_ptr still owns it.
  start.release();
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}
#else
void* thread_entry(void* arg) {
  // On Linux, pthread names are limited to 16 bytes including the terminator. "gen-ctx-create" has
  // 14 characters and passes whole.
  const std::string name(kContextThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  run_thread(static_cast<ThreadStart*>(arg));
  return nullptr;
}

void start_and_join(std::unique_ptr<ThreadStart> start) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) thread_start_failed(rc);
  // A setstacksize failure skips pthread_create but still destroys the attribute before panicking
  // with that code.
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) thread_start_failed(rc);
  start.release();  // the thread owns it now
  // Joining means the outcome is read only after the thread has let go of the slot.
  pthread_join(thread, nullptr);
}
#endif

}  // namespace

fw::Context assemble_app_context(ContextParts parts) {
  fw::Context ctx;
  ctx.config = std::move(parts.config);
  ctx.package_info = std::move(parts.package_info);
  ctx.acl = std::move(parts.acl);
  ctx.assets = std::make_shared<fw::EmbeddedAssetTable>(*parts.assets);
  ctx.app_icon = std::nullopt;
  ctx.plugin_global_api_scripts = std::nullopt;
  ctx.default_window_icon.width = kIconSide;
  ctx.default_window_icon.height = kIconSide;
  // The span refers to build-time data; assign copies its 32 × 32 × 4 = 4096 bytes into the
  // context.
  const auto rgba = default_window_icon_rgba();
  ctx.default_window_icon.rgba.assign(rgba.begin(), rgba.end());
  return ctx;
}

fw::Context build_app_context(EmbeddedAssetDescriptor descriptor) {
  ContextParts parts;
  parts.config = pelmark::settings::app_config();  // identity, windows, security, build, packaging
  parts.assets = std::make_unique<EmbeddedAssetDescriptor>(descriptor);
  parts.package_info = pelmark::settings::package_info();
  parts.acl = pelmark::settings::access_control();  // catalogue, then the grant
  return assemble_app_context(std::move(parts));
}

void context_creation_thread(EmbeddedAssetDescriptor descriptor, std::shared_ptr<ContextSlot> slot) {
  context_creation_thread(descriptor, std::move(slot), &build_app_context);
}

void context_creation_thread(EmbeddedAssetDescriptor descriptor, std::shared_ptr<ContextSlot> slot,
                             const BuildFn& build) {
  // bad_alloc is caught before the catch-all, so running out of memory is never stored as a
  // construction panic.
  try {
    slot->outcome = build(descriptor);
  } catch (const std::bad_alloc&) {
    // Running out of memory is not a panic of the construction: it ends the process at once.
    std::fputs("memory allocation failed while creating the application context\n", stderr);
    std::abort();
  } catch (...) {
    // Any other exception, fw::Panic included, is stored so the caller reports it after the join.
    slot->outcome = std::current_exception();
  }
  // Drops the thread's reference, leaving only the caller's.
  slot.reset();
}

fw::Context create_app_context(EmbeddedAssetDescriptor descriptor) {
  return create_app_context(descriptor, &build_app_context);
}

fw::Context create_app_context(EmbeddedAssetDescriptor descriptor, BuildFn build) {
  auto slot = std::make_shared<ContextSlot>();
  start_and_join(std::make_unique<ThreadStart>(ThreadStart{descriptor, slot, std::move(build)}));
  if (auto* ctx = std::get_if<fw::Context>(&slot->outcome)) return std::move(*ctx);
  // The length is passed explicitly because a string_view need not be null-terminated. The line is
  // flushed before show_fatal_error and the exit.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kContextPanicLine.size()), kContextPanicLine.data());
  std::fflush(stderr);
  fw::show_fatal_error(kContextPanicLine);
  fw::end_process(101);
}

}  // namespace app_lib
