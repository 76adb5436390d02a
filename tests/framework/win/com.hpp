#pragma once
// Small COM helpers of the test web-view environment: reference-counted objects answering
// QueryInterface for every interface they implement (and the interfaces those extend), callbacks made
// from lambdas, and string conversions.
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "wv2_stubs.hpp"

namespace wv2fake {

// A generated stub names its interface; a bare interface is its own.
template <class T>
struct interface_of {
  using type = T;
};
template <class T>
requires requires { typename T::Interface; }
struct interface_of<T> {
  using type = typename T::Interface;
};

template <class I>
bool find_interface(REFIID riid, I* p, void** out) {
  if (IsEqualGUID(riid, wv2stub::Iid<I>::value)) {
    *out = p;
    return true;
  }
  using Base = typename wv2stub::Iid<I>::Base;
  if constexpr (std::is_same_v<Base, IUnknown>) {
    return false;
  } else {
    return find_interface<Base>(riid, static_cast<Base*>(p), out);
  }
}

// The IUnknown of an object made with `new` (one reference, held by the creator).
template <class... Bases>
class ComObject : public Bases... {
 public:
  virtual ~ComObject() = default;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    using First = typename interface_of<std::tuple_element_t<0, std::tuple<Bases...>>>::type;
    bool found = IsEqualGUID(riid, wv2stub::Iid<IUnknown>::value)
                     ? (*out = static_cast<IUnknown*>(static_cast<First*>(this)), true)
                     : (find_interface<typename interface_of<Bases>::type>(
                            riid, static_cast<typename interface_of<Bases>::type*>(this), out) ||
                        ...);
    if (!found) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG refs() const { return refs_; }

 private:
  std::atomic<ULONG> refs_{1};
};

// An owning interface pointer.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(T* p, bool add_ref) : p_(p) {
    if (p_ && add_ref) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_, true) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    *this = Ref();
    return &p_;
  }
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

template <class T>
Ref<T> adopt(T* p) {
  return Ref<T>(p, false);
}
template <class T>
Ref<T> retain(T* p) {
  return Ref<T>(p, true);
}

template <class T, class... A>
Ref<T> make(A&&... a) {
  return adopt(new T(std::forward<A>(a)...));
}

// A completion or event handler interface (one Invoke) served by a function.
template <class I, class M = decltype(&I::Invoke)>
class Callback;
template <class I, class C, class... A>
class Callback<I, HRESULT (STDMETHODCALLTYPE C::*)(A...)> : public ComObject<I> {
 public:
  explicit Callback(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_ ? fn_(a...) : S_OK; }

 private:
  std::function<HRESULT(A...)> fn_;
};

template <class I, class F>
Ref<I> callback(F fn) {
  return adopt<I>(new Callback<I>(std::move(fn)));
}

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);
std::string utf8(const wchar_t* text);  // null gives ""
// A copy the receiver frees with CoTaskMemFree.
LPWSTR co_string(std::wstring_view text);
// Takes a string the callee allocated with CoTaskMemAlloc (and frees it).
std::string take(LPWSTR text);

}  // namespace wv2fake
