#pragma once
// Small COM helpers for the WebView2 backend: an owning interface pointer, completion and event
// handlers around std::function, and UTF-8/UTF-16 conversion.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace fw::win {

// Owns one reference of a COM interface.
template <class T>
class Com {
 public:
  Com() = default;
  Com(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static Com adopt(T* p) {
    Com c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static Com share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what it holds first.
  T** put() {
    reset();
    return &p_;
  }
  // Another interface of the same object, or an empty pointer.
  template <class U>
  Com<U> query(const IID& iid) const {
    Com<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// A COM object with the one interface I (and IUnknown) and its own reference count.
template <class I>
class ComObject : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  virtual ~ComObject() = default;

 private:
  const IID& iid_;
  std::atomic<ULONG> refs_{1};
};

// Hands an exception that a handler's function let out to the application, which ends the program
// with it: an exception must not unwind into the runtime's frames.
void report_callback_failure(std::exception_ptr e);

// A COM object of interface I whose Invoke(A...) calls a function: the WebView2 completion and event
// handlers (two arguments, or the error code alone).
template <class I, class... A>
class Handler final : public ComObject<I> {
 public:
  using Fn = std::function<HRESULT(A...)>;
  // The new object has one reference, which the returned pointer owns.
  static Com<I> make(const IID& iid, Fn fn) { return Com<I>::adopt(new Handler(iid, std::move(fn))); }

  HRESULT STDMETHODCALLTYPE Invoke(A... a) override {
    try {
      return fn_ ? fn_(a...) : S_OK;
    } catch (...) {
      report_callback_failure(std::current_exception());
      return S_OK;
    }
  }

 private:
  Handler(const IID& iid, Fn fn) : ComObject<I>(iid), fn_(std::move(fn)) {}
  Fn fn_;
};

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// Takes a string the callee allocated with CoTaskMemAlloc: converts and frees it.
std::string take_co_string(LPWSTR s);
// A CoTaskMemAlloc copy, for strings handed out through COM.
LPWSTR co_string(std::wstring_view s);
// "0x80070002" and the system's text for it, if it has one.
std::string hresult_text(HRESULT hr);

// A function of user32 looked up at run time, or null where this Windows lacks it: the calls newer
// than the oldest Windows the program runs on are never imported, or the loader would refuse the
// program there before it could say anything.
template <class Fn>
Fn user32_function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

}  // namespace fw::win
