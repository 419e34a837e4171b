#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "platform/random.hpp"

namespace kestrin::platform {
namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

// ProcessPrng is the system RNG that BCryptGenRandom itself uses on Windows 10 and later.
// Older systems (and Wine 8) lack it; the system-preferred BCryptGenRandom is then equivalent.
ProcessPrngFn load_process_prng() {
  HMODULE mod = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!mod) return nullptr;
  return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(::GetProcAddress(mod, "ProcessPrng")));
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  static const ProcessPrngFn process_prng = load_process_prng();
  if (out.empty()) return;
  if (process_prng && process_prng(out.data(), out.size())) return;
  // BCryptGenRandom takes a ULONG length; fill in slices for very large requests.
  std::size_t done = 0;
  while (done < out.size()) {
    auto len = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, len, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) std::abort();
    done += len;
  }
}

}  // namespace kestrin::platform
