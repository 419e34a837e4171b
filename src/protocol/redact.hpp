// What of a message that could not be read may be written to the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::protocol {

// The first `limit` bytes of `raw` (cut on a character boundary) with the value of every member
// that may hold a secret ("text", "pairCode", "dataBase64") replaced by "***". A value the excerpt
// cuts off is masked too, and so is the value of a key written with escapes, which could spell one
// of those names.
std::string masked_excerpt(std::string_view raw, std::size_t limit = 128);

}  // namespace kestrin::protocol
