// The libvips side of processing::Image. Include only from .cpp files.
#pragma once

#include <vips/vips8>

#include "app/processing/processing.h"

namespace trellin::processing {

struct Image::Impl {
  vips::VImage img;
};

inline const vips::VImage& vimg(const Image& image) { return image.impl->img; }

inline Image wrap(vips::VImage img) {
  Image out;
  out.impl = std::make_shared<const Image::Impl>(Image::Impl{std::move(img)});
  return out;
}

}  // namespace trellin::processing
