// The Windows Runtime package list through the PackageManager runtime class.
// The deployment interfaces are declared here from their published ABI
// (vtable order and interface identifiers); only the calls used are named.
#include <windows.h>
#include <activation.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include <mutex>

#include "win_parts.hpp"
#include "win_text.hpp"

namespace oslayer::win {
namespace {

// Filled by get_Version; four 16-bit fields in the order the runtime writes them, copied field by
// field into PackageVersion.
struct WinRtPackageVersion {
  UINT16 Major, Minor, Build, Revision;
};

// The methods are vtable slots after IInspectable, so their order must not change:
// get_Architecture and get_ResourceId are declared only so that get_Publisher lands in its own
// slot.
struct IPackageIdAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Version(WinRtPackageVersion* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Architecture(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ResourceId(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Publisher(HSTRING* value) = 0;
};

struct IPackageAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Id(IPackageIdAbi** value) = 0;
};

struct IPackageIteratorAbi : IInspectable {  // IIterator<Package>
  virtual HRESULT STDMETHODCALLTYPE get_Current(IPackageAbi** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_HasCurrent(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveNext(boolean* value) = 0;
};

struct IPackageIterableAbi : IInspectable {  // IIterable<Package>
  virtual HRESULT STDMETHODCALLTYPE First(IPackageIteratorAbi** value) = 0;
};

// The five async methods take untyped arguments and are never called; they only hold FindPackages
// and FindPackagesByUserSecurityId at their vtable positions.
struct IPackageManagerAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE AddPackageAsync(void*, void*, INT32, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE UpdatePackageAsync(void*, void*, INT32, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemovePackageAsync(HSTRING, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE StagePackageAsync(void*, void*, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterPackageAsync(void*, void*, INT32, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindPackages(IPackageIterableAbi** value) = 0;
  // FindPackagesForUser(userSecurityId): an empty identifier is the current user.
  virtual HRESULT STDMETHODCALLTYPE FindPackagesByUserSecurityId(HSTRING user_sid, IPackageIterableAbi** value) = 0;
};

// {9A7D4B65-5E8F-4FC7-A2E5-7F6925CB8B53}
constexpr GUID iid_package_manager = {0x9A7D4B65, 0x5E8F, 0x4FC7, {0xA2, 0xE5, 0x7F, 0x69, 0x25, 0xCB, 0x8B, 0x53}};

// IActivationFactory, {00000035-0000-0000-C000-000000000046}.
constexpr GUID iid_activation_factory = {0x00000035, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Holds one COM reference and releases it on scope exit; put() hands the slot to a call that fills
// it, so use it only on an empty Ref, or the held pointer is dropped without Release.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

// Owns an HSTRING and deletes it on scope exit. text() passes the length reported by
// WindowsGetStringRawBuffer, so the buffer need not end in NUL; a null raw buffer gives empty
// text.
struct Hstring {
  HSTRING h = nullptr;
  ~Hstring() {
    if (h != nullptr) WindowsDeleteString(h);
  }
  std::string text() const {
    UINT32 len = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(h, &len);
    return raw == nullptr ? std::string() : narrow(std::wstring_view(raw, len));
  }
};

// CoIncrementMTAUsage is looked up at run time: the i686 import library lacks it.
void join_multithreaded_apartment() {
  // call_once makes the lookup happen once per process, even when several threads get
  // CO_E_NOTINITIALIZED at once; later calls return at once, whether or not a library had the
  // function.
  static std::once_flag once;
  std::call_once(once, [] {
    // combase.dll is tried first, then ole32.dll; a library that loads but lacks the function is
    // skipped. The module is never freed, so the apartment usage stays valid.
    for (const wchar_t* dll : {L"combase.dll", L"ole32.dll"}) {
      HMODULE m = LoadLibraryW(dll);
      if (m == nullptr) continue;
      using Fn = HRESULT(WINAPI*)(void**);
      auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "CoIncrementMTAUsage")));
      if (fn != nullptr) {
        void* cookie = nullptr;
        // The result is not checked: the retry in activation_factory shows whether joining worked.
        fn(&cookie);  // kept for the life of the process
        return;
      }
    }
  });
}

HRESULT activation_factory(IActivationFactory** out) {
  static const wchar_t name[] = L"Windows.Management.Deployment.PackageManager";
  HSTRING_HEADER header;
  HSTRING cls = nullptr;
  // The reference string points at the static array without copying; the length excludes its
  // terminating NUL, and header must outlive cls, which it does inside this function.
  HRESULT hr = WindowsCreateStringReference(name, static_cast<UINT32>(std::size(name) - 1), &header, &cls);
  if (FAILED(hr)) return hr;
  hr = RoGetActivationFactory(cls, iid_activation_factory, reinterpret_cast<void**>(out));
  // On a thread without COM the first call fails this way; joining the multithreaded apartment
  // lets the retry succeed without initializing COM on the caller's thread.
  if (hr == CO_E_NOTINITIALIZED) {
    join_multithreaded_apartment();
    hr = RoGetActivationFactory(cls, iid_activation_factory, reinterpret_cast<void**>(out));
  }
  return hr;
}

}  // namespace

Result<std::vector<Package>> find_packages() {
  Ref<IActivationFactory> factory;
  HRESULT hr = activation_factory(factory.put());
  // A failing HRESULT becomes the Status, for example 0x80040154 becomes class_not_registered.
  if (FAILED(hr)) return static_cast<Status>(hr);
  Ref<IInspectable> instance;
  hr = factory->ActivateInstance(instance.put());
  if (FAILED(hr)) return static_cast<Status>(hr);
  Ref<IPackageManagerAbi> manager;
  hr = instance->QueryInterface(iid_package_manager, reinterpret_cast<void**>(manager.put()));
  if (FAILED(hr)) return static_cast<Status>(hr);
  Ref<IPackageIterableAbi> packages;
  // FindPackages() lists every user's packages and needs administrator rights;
  // the current user's own (an empty HSTRING as the identifier) need none.
  hr = manager->FindPackagesByUserSecurityId(nullptr, packages.put());
  if (FAILED(hr)) return static_cast<Status>(hr);
  // Success with no object still counts as a failure.
  if (packages.p == nullptr) return Status::gen_failure;
  Ref<IPackageIteratorAbi> it;
  hr = packages->First(it.put());
  if (FAILED(hr) || it.p == nullptr) return FAILED(hr) ? static_cast<Status>(hr) : Status::gen_failure;

  std::vector<Package> out;
  boolean has = false;
  // A failure here gives an empty list with ok, not an error.
  if (FAILED(it->get_HasCurrent(&has))) return out;
  while (has) {
    Ref<IPackageAbi> pkg;
    Ref<IPackageIdAbi> id;
    // Declared inside the loop so each package's references and strings are freed before the next
    // one.
    Hstring name;
    // A package whose Current, Id or Name cannot be read is skipped; a missing publisher leaves it
    // empty, a missing version leaves it unset.
    if (SUCCEEDED(it->get_Current(pkg.put())) && pkg.p != nullptr && SUCCEEDED(pkg->get_Id(id.put())) &&
        id.p != nullptr && SUCCEEDED(id->get_Name(&name.h))) {
      Package p;
      p.name = name.text();
      Hstring publisher;
      if (SUCCEEDED(id->get_Publisher(&publisher.h))) p.publisher = publisher.text();
      WinRtPackageVersion v{};
      if (SUCCEEDED(id->get_Version(&v))) p.version = PackageVersion{v.Major, v.Minor, v.Build, v.Revision};
      out.push_back(std::move(p));
    }
    // A failing MoveNext ends the list but keeps the packages already collected.
    if (FAILED(it->MoveNext(&has))) break;
  }
  return out;
}

}  // namespace oslayer::win
