// The test automation server: see uia_test_server.hpp.
#include "uia_test_server.hpp"

#include <oleauto.h>

#include <atomic>
#include <cstring>
#include <string>

#include "focus_watcher/uia_win32.hpp"

namespace {

using kestrin::wintest::UiaScenario;
namespace uia = kestrin::focus_watcher::uia;

// Written only by kestrin_uia_test_configure, and read by every getter of every Element, so all
// elements report the same scenario.
UiaScenario g_scenario;
std::string g_failing;  // a copy: the test's string may go away
// Incremented by each Counted constructor and decremented by its destructor, so it counts live
// Automation and Element objects; a test that reads it back as zero knows every reference it was
// given was released.
std::atomic<long> g_live{0};
// Incremented by fails() on every counted call, including the one chosen to fail, and reset to
// zero by each configure.
std::atomic<long> g_calls{0};
// Net LockServer count; DllCanUnloadNow reports S_FALSE while it is non-zero.
std::atomic<long> g_locks{0};

// Counts the call, then reports whether it is the one the scenario chose to fail, for example true
// for "get_CurrentName" when failing was set to that string.
bool fails(const char* call) {
  ++g_calls;
  return g_failing == call;
}

// IUnknown for one interface, counted while alive.
template <class Interface>
class Counted : public Interface {
 public:
  // Every Counted object starts with one reference, held by whoever called new.
  Counted() { ++g_live; }
  virtual ~Counted() { --g_live; }
  // Answers only IUnknown and the one interface that iid() names, adding a reference for the
  // caller on success and clearing *out on failure.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == iid()) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Deletes itself when the last reference goes; the destructor then lowers g_live.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual REFIID iid() const = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

// Shared by the string getters: the failing call gets E_FAIL without touching *out, while the
// others get a new BSTR that the caller must free.
HRESULT text(const char* call, const wchar_t* value, BSTR* out) {
  if (fails(call)) return E_FAIL;
  *out = ::SysAllocString(value);
  return *out ? S_OK : E_OUTOFMEMORY;
}
template <class T>
HRESULT value(const char* call, T v, T* out) {
  if (fails(call)) return E_FAIL;
  *out = v;
  return S_OK;
}

// Only the getters that read g_scenario give real answers; every other method returns E_NOTIMPL,
// so a caller that uses one of them sees a failed call.
class Element final : public Counted<uia::Element> {
 public:
  HRESULT STDMETHODCALLTYPE SetFocus() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindFirst(int, uia::Condition*, uia::Element**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindAll(int, uia::Condition*, uia::ElementArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int, uia::Condition*, uia::CacheRequest*, uia::Element**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindAllBuildCache(int, uia::Condition*, uia::CacheRequest*, uia::ElementArray**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE BuildUpdatedCache(uia::CacheRequest*, uia::Element**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(int, BOOL, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(int, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(int, BOOL, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPatternAs(int, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPattern(int, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPattern(int, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedParent(uia::Element**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedChildren(uia::ElementArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int* v) override {
    return value("get_CurrentProcessId", g_scenario.process_id, v);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentControlType(int* v) override {
    return value("get_CurrentControlType", g_scenario.control_type, v);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType(BSTR* v) override {
    return text("get_CurrentLocalizedControlType", g_scenario.localized_control_type, v);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* v) override { return text("get_CurrentName", g_scenario.name, v); }
  HRESULT STDMETHODCALLTYPE get_CurrentAcceleratorKey(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentAccessKey(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus(BOOL* v) override {
    return value("get_CurrentHasKeyboardFocus", g_scenario.focused, v);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(BOOL* v) override {
    return value("get_CurrentIsEnabled", g_scenario.enabled, v);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentClassName(BSTR* v) override {
    return text("get_CurrentClassName", g_scenario.class_name, v);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentHelpText(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentCulture(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsControlElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsContentElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentNativeWindowHandle(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentItemType(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsOffscreen(BOOL* v) override {
    return value("get_CurrentIsOffscreen", g_scenario.offscreen, v);
  }

 private:
  REFIID iid() const override { return uia::kIidElement; }
};

class Automation final : public Counted<uia::Automation> {
 public:
  HRESULT STDMETHODCALLTYPE CompareElements(uia::Element*, uia::Element*, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareRuntimeIds(SAFEARRAY*, SAFEARRAY*, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRootElement(uia::Element**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND, uia::Element**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT, uia::Element**) override { return E_NOTIMPL; }
  // A null out pointer is rejected before fails() runs, so that case is not counted in g_calls.
  HRESULT STDMETHODCALLTYPE GetFocusedElement(uia::Element** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (fails("GetFocusedElement")) return E_FAIL;
    // With no_element set, the call succeeds but leaves *out null. Otherwise the caller receives
    // the new Element's single starting reference and must release it.
    if (!g_scenario.no_element) *out = new Element;
    return S_OK;
  }

 private:
  REFIID iid() const override { return uia::kIidAutomation; }
};

// The one class object, a static; its reference count is not tracked, so AddRef and Release only
// return fixed values.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // one static instance
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Aggregation is refused.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* automation = new Automation;
    // The new Automation starts at 1; a successful QueryInterface raises that to 2 and the Release
    // below drops it back to 1, now held by the caller. If QueryInterface fails, the Release takes
    // it to 0 and deletes it.
    HRESULT hr = automation->QueryInterface(riid, out);
    automation->Release();
    return hr;
  }
  // TRUE adds one lock and FALSE removes one.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    g_locks += lock ? 1 : -1;
    return S_OK;
  }
};

Factory g_factory;

}  // namespace

extern "C" {

// Replaces the whole scenario and resets the call counter. It does not touch g_live, so objects
// from an earlier scenario still count as alive.
void kestrin_uia_test_configure(const UiaScenario* scenario) {
  g_scenario = *scenario;
  // The name is copied into g_failing, and the scenario's pointer is cleared right after, so no
  // getter ever reads the caller's string once this returns.
  g_failing = scenario->failing ? scenario->failing : "";
  g_scenario.failing = nullptr;
  g_calls = 0;
}
long kestrin_uia_test_live_objects() { return g_live.load(); }
long kestrin_uia_test_calls() { return g_calls.load(); }

// Serves only the automation class id; the static factory is handed out through its own
// QueryInterface.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != uia::kClsidCUIAutomation) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, out);
}

// Unloading is allowed only when no automation or element object is alive and no lock is held.
STDAPI DllCanUnloadNow() { return g_live.load() == 0 && g_locks.load() == 0 ? S_OK : S_FALSE; }

}  // extern "C"
