/*
 * Gives Linux a RecordingClipboard, keeping only the most recent block, as its system clipboard.
 */
#include "image_clipboard/clipboard.hpp"

namespace kestrin::image_clipboard {

std::shared_ptr<Clipboard> system_clipboard() { return std::make_shared<RecordingClipboard>(); }

}  // namespace kestrin::image_clipboard
