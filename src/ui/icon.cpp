/*
 * Reads an ICO directory into image records whose data spans point into the caller's bytes, then
 * picks one for a wanted size. A malformed file yields no records, so pick_ico_image then returns
 * nothing.
 */
#include "ui/icon.hpp"

#include <algorithm>

namespace kestrin::ui {
namespace {

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}

}  // namespace

std::vector<IcoImage> ico_images(std::span<const std::uint8_t> ico) {
  // ICONDIR: reserved 0, type 1, count; then 16-byte entries.
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return {};
  const std::size_t count = le16(ico, 4);
  if (count == 0 || ico.size() < 6 + 16 * count) return {};
  std::vector<IcoImage> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    const std::uint64_t size = le32(ico, e + 8);
    const std::uint64_t offset = le32(ico, e + 12);
    // Offset and size are widened to 64 bits so their sum cannot wrap. One entry lying outside the
    // bytes empties the whole result, not just that entry.
    if (size == 0 || offset + size > ico.size()) return {};
    out.push_back({ico[e] == 0 ? 256 : ico[e], ico[e + 1] == 0 ? 256 : ico[e + 1], ico.subspan(offset, size)});
  }
  return out;
}

std::optional<IcoImage> pick_ico_image(const std::vector<IcoImage>& images, int size) {
  const IcoImage* fit = nullptr;      // the smallest at least `size` wide
  const IcoImage* largest = nullptr;
  for (const auto& im : images) {
    // Strict less-than keeps the first of equal widths. For widths 16, 32 and 48 and a size of 24,
    // fit ends as 32; for a size of 300, nothing fits and the largest is returned.
    if (im.width >= size && (!fit || im.width < fit->width)) fit = &im;
    if (!largest || im.width > largest->width) largest = &im;
  }
  if (fit) return *fit;
  if (largest) return *largest;
  return std::nullopt;
}

}  // namespace kestrin::ui
