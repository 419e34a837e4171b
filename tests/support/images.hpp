#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrin::test {

// A PNG (or JPEG) of the given RGBA pixels, row by row from the top.
std::vector<std::uint8_t> png(int width, int height, const std::vector<std::uint8_t>& rgba);
std::vector<std::uint8_t> jpeg(int width, int height, const std::vector<std::uint8_t>& rgb);
std::string base64(const std::vector<std::uint8_t>& bytes);

}  // namespace kestrin::test
