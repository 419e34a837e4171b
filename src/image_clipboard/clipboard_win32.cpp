#include <windows.h>

#include <cstring>

#include "image_clipboard/clipboard.hpp"

namespace kestrin::image_clipboard {
namespace {

// A Win32 call that reports failure counts as failed only when the last error is set as well.
bool failed(BOOL ok) { return !ok && ::GetLastError() != 0; }

class Win32Clipboard final : public Clipboard {
 public:
  PutResult put(std::uint32_t format, std::span<const std::uint8_t> block) override {
    ::SetLastError(0);
    if (failed(::OpenClipboard(nullptr))) return PutResult::open_failed;
    ::EmptyClipboard();  // a failure here is ignored
    HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, block.size());
    if (!mem) {
      ::CloseClipboard();
      return PutResult::alloc_failed;
    }
    void* p = ::GlobalLock(mem);
    if (!p) {
      ::GlobalFree(mem);
      ::CloseClipboard();
      return PutResult::lock_failed;
    }
    std::memcpy(p, block.data(), block.size());
    ::GlobalUnlock(mem);
    ::SetLastError(0);
    if (!::SetClipboardData(format, mem) && ::GetLastError() != 0) {
      ::GlobalFree(mem);
      ::CloseClipboard();
      return PutResult::set_data_failed;
    }
    ::CloseClipboard();  // the system owns the block now
    return PutResult::ok;
  }
};

}  // namespace

std::shared_ptr<Clipboard> system_clipboard() { return std::make_shared<Win32Clipboard>(); }

}  // namespace kestrin::image_clipboard
