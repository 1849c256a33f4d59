// Image files for the widget tests, made with libvips.
#pragma once

#include <QString>

#include <vips/vips8>

#include <vector>

// A w x h PNG of one colour (as many bands as `rgba` has values) at `path`.
inline void write_png(const QString& path, int w, int h, std::vector<double> rgba) {
  (vips::VImage::black(w, h, vips::VImage::option()->set("bands", static_cast<int>(rgba.size()))) + rgba)
      .cast(VIPS_FORMAT_UCHAR)
      .pngsave(path.toUtf8().constData());
}
