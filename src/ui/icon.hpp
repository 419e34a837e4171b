// The application icon as the program carries it: the bytes of one ICO file (seven PNG-compressed
// images, 16 to 256 pixels), and a reader of its directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrin::ui {

std::span<const std::uint8_t> app_icon_bytes();

struct IcoImage {
  int width = 0;   // 256 for a directory entry of 0
  int height = 0;
  std::span<const std::uint8_t> data;  // a PNG stream or a DIB, as stored
};

// The images of an ICO file; empty when the bytes are not a well-formed icon file (every entry
// must lie inside the bytes).
std::vector<IcoImage> ico_images(std::span<const std::uint8_t> ico);

// The image of exactly `size` pixels, else the smallest larger one, else the largest.
std::optional<IcoImage> pick_ico_image(const std::vector<IcoImage>& images, int size);

}  // namespace kestrin::ui
