/*
 * Brings decoded pictures to 8-bit sRGB with alpha, resizes, turns and blends them, and controls
 * which metadata they carry. Most steps build lazy libvips pipelines, whose pixels are computed
 * when something reads them; other steps work on plain byte buffers in memory. srgb_colour is the
 * common entry for colour: to_rgba and resized_rgba both go through it before they add or resize
 * alpha. Resizing and free rotation work on premultiplied colour when there is alpha, while the
 * blending functions take plain RGBA. prepare_watermark chains conversion, scaling, fading and
 * turning, and keeps recent results in a list of its own for each thread.
 */
#include "app/processing/image_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/processing/colour.h"
#include "app/processing/limits.h"

namespace trellin::processing {

using vips::VImage;

// libvips copies the buffer, so the caller may free or reuse `data` as soon as this returns. The
// VImage takes over the one reference the C call created, so no unref is needed here.
VImage image_from_copy(const void* data, size_t size, int width, int height, int bands,
                       VipsBandFormat format) {
  VipsImage* image = vips_image_new_from_memory_copy(data, size, width, height, bands, format);
  if (!image) throw vips::VError();
  return VImage(image);
}

// Hands the buffer over without copying the pixels. libvips merely points at the memory, so the
// vector moves to the heap and lives exactly as long as the image does.
VImage image_taking(std::vector<std::uint8_t>&& pixels, int width, int height, int bands,
                    VipsInterpretation interpretation) {
  auto* held = new std::vector<std::uint8_t>(std::move(pixels));
  VipsImage* image = vips_image_new_from_memory(held->data(), held->size(), width, height, bands, VIPS_FORMAT_UCHAR);
  if (!image) {
    delete held;
    throw vips::VError();
  }
  // The new image's own header, before anything reads it.
  image->Type = interpretation;
  // "postclose" fires once the image is finished with its pixels, which makes it the place to free
  // them. On the failure path above no image exists to send the signal, so the vector is deleted
  // by hand.
  g_signal_connect(image, "postclose",
                   G_CALLBACK(+[](VipsImage*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }),
                   held);
  return VImage(image);
}

// The pointer borrows the image's own buffer and is valid only while that image lives. Null means
// the pixels are not 8-bit or not held as a plain memory buffer, and the caller has to render
// them.
const std::uint8_t* pixels_in_memory(const VImage& img) {
  VipsImage* im = img.get_image();
  if (im->BandFmt != VIPS_FORMAT_UCHAR || !im->data) return nullptr;
  if (im->dtype != VIPS_IMAGE_SETBUF && im->dtype != VIPS_IMAGE_SETBUF_FOREIGN) return nullptr;
  return static_cast<const std::uint8_t*>(static_cast<const void*>(im->data));
}

// The result points either into `img` or into `held`, so both must outlive its use. `held` is left
// untouched when the pixels can be read in place.
const std::uint8_t* pixels_to_read(const VImage& img, std::vector<std::uint8_t>& held) {
  if (const std::uint8_t* in_place = pixels_in_memory(img)) return in_place;
  held = pixels_of(img);
  return held.data();
}

std::vector<std::uint8_t> pixels_of(const VImage& img) {
  // Already in memory: one plain copy, without the library's pipeline.
  if (const std::uint8_t* held = pixels_in_memory(img)) {
    return std::vector<std::uint8_t>(held, held + VIPS_IMAGE_SIZEOF_IMAGE(img.get_image()));
  }
  // Rendering keeps the image's own format, so a 16-bit picture yields two bytes per sample. The
  // buffer comes from GLib's allocator and has to go back through g_free.
  size_t size = 0;
  void* mem = img.write_to_memory(&size);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
  g_free(mem);
  return out;
}

void pixels_into(const VImage& img, std::uint8_t* out) {
  VImage in = img.format() == VIPS_FORMAT_UCHAR ? img : img.cast(VIPS_FORMAT_UCHAR);
  const size_t size = static_cast<size_t>(in.width()) * in.height() * in.bands();
  // Wrapping the caller's memory as an image lets libvips write the result straight into it, with
  // no buffer in between.
  in.write(VImage::new_from_memory(out, size, in.width(), in.height(), in.bands(), VIPS_FORMAT_UCHAR));
}

void pixels_into(const VImage& img, std::vector<std::uint8_t>& out) {
  out.resize(static_cast<size_t>(img.width()) * img.height() * img.bands());
  pixels_into(img, out.data());
}

// Passes the picture to `take` in strips from top to bottom: the first row's address, the number
// of rows, and the bytes from one row to the next. That stride can exceed the width times the
// bands, so `take` must step by it. The calls may come from another thread than the caller's.
void sink_rows(const VImage& img, const std::function<void(const std::uint8_t*, int, std::size_t)>& take) {
  if (img.format() != VIPS_FORMAT_UCHAR) throw std::logic_error("sink_rows takes 8-bit images");
  struct Sink {
    const std::function<void(const std::uint8_t*, int, std::size_t)>* take;
    std::exception_ptr failure;
  } sink{&take, nullptr};
  auto write = [](VipsRegion* region, VipsRect* area, void* a) -> int {
    auto* s = static_cast<Sink*>(a);
    try {
      (*s->take)(reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region, area->left, area->top)), area->height,
                 VIPS_REGION_LSKIP(region));
      return 0;
    } catch (...) {
      // A C++ exception must not unwind through libvips' C code, so it is stored here and -1 stops
      // the run. After the sink has returned, it is thrown again on the calling thread.
      s->failure = std::current_exception();
      return -1;
    }
  };
  if (vips_sink_disc(img.get_image(), write, &sink) != 0) {
    if (sink.failure) {
      // The stopped run leaves text in libvips' error buffer, which would otherwise turn up in the
      // message of a later, unrelated error.
      vips_error_clear();
      std::rethrow_exception(sink.failure);
    }
    throw vips::VError();
  }
}

namespace {

constexpr const char* ICC_FIELD = "icc-profile-data";

// CMYK is tested first because its four bands would otherwise count as rgb. One band, or two with
// an alpha, is grey.
colour::Space space_of(const VImage& img) {
  if (img.interpretation() == VIPS_INTERPRETATION_CMYK) return colour::Space::cmyk;
  return img.bands() < 3 ? colour::Space::grey : colour::Space::rgb;
}

// The embedded profile's bytes; empty when there is none.
std::string_view profile_bytes(const VImage& img) {
  if (img.get_typeof(ICC_FIELD) == 0) return {};
  size_t size = 0;
  const void* data = img.get_blob(ICC_FIELD, &size);
  // The view points into the image's metadata, so it must not be used after the image is gone.
  return {static_cast<const char*>(data), size};
}

// libvips images can be shared, so the field is removed from a copy. copy() makes a new header
// over the same pixels and does not duplicate them.
VImage without_profile(const VImage& img) {
  if (img.get_typeof(ICC_FIELD) == 0) return img;
  VImage out = img.copy();
  vips_image_remove(out.get_image(), ICC_FIELD);
  return out;
}

}  // namespace

// Rendering first means that the scan for the lowest alpha and all later reads share one decode.
// In an 8-bit picture a single pixel with alpha 254 is enough to keep the fourth band.
VImage in_memory_without_opaque_alpha(const VImage& img) {
  VImage mem = img.copy_memory();
  if (mem.bands() == 4 && mem.extract_band(3).min() >= 255) {
    return mem.extract_band(0, VImage::option()->set("n", 3));
  }
  return mem;
}

bool plain_rgba(const VImage& img) {
  return img.format() == VIPS_FORMAT_UCHAR && img.bands() == 4 && !has_foreign_profile(img);
}

bool has_foreign_profile(const VImage& img) {
  const std::string_view icc = profile_bytes(img);
  return !icc.empty() && colour::needs_conversion(icc.data(), icc.size(), space_of(img));
}

VImage profile_to_srgb(const VImage& img) {
  // A profile that needs no conversion is dropped too, so the result carries none on either path.
  if (!has_foreign_profile(img)) return without_profile(img);
  try {
    VImage out = img.icc_transform("srgb", VImage::option()
                                               ->set("embedded", true)
                                               ->set("intent", VIPS_INTENT_RELATIVE)
                                               ->set("depth", 8));
    if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR);
    // The transform attaches its output profile to the image, so that one is removed as well.
    return without_profile(out.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
  } catch (const vips::VError&) {
    // lcms2 refused the profile after all: the numbers as they are.
    vips_error_clear();
    return without_profile(img);
  }
}

// Converts `count` pixels of `channels` bytes in place, by the profile of `source`. False means
// there was no profile or the conversion was not done; resized_rgba then keeps its unconverted
// result.
bool pixels_to_srgb(const VImage& source, std::uint8_t* pixels, size_t count, int channels) {
  const std::string_view icc = profile_bytes(source);
  return !icc.empty() && colour::to_srgb(icc.data(), icc.size(), pixels, count, channels);
}

VImage with_profile_of(const VImage& img, const VImage& source) {
  const std::string_view icc = profile_bytes(source);
  if (icc.empty()) return img;
  VImage out = img.copy();
  vips_image_set_blob_copy(out.get_image(), ICC_FIELD, icc.data(), icc.size());
  return out;
}

// Splits a picture into three 8-bit sRGB bands and, when `alpha` is given, a separate alpha band
// or nullopt. The profile is applied first, because the later steps replace the interpretation
// that it belongs to.
VImage srgb_colour(const VImage& in, std::optional<VImage>* alpha) {
  VImage img = has_foreign_profile(in) ? profile_to_srgb(in) : in;
  // Asked before the colour conversion, while the interpretation still tells a fourth ink from an
  // alpha band: CMYK has four bands and no transparency.
  const bool had_alpha = img.has_alpha();
  const VipsInterpretation interp = img.interpretation();
  if (interp != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR || img.bands() < 3) {
    // CMYK, Lab, grey, 16-bit and the rest: libvips knows the way to sRGB.
    if (interp == VIPS_INTERPRETATION_MULTIBAND || interp == VIPS_INTERPRETATION_HISTOGRAM ||
        interp == VIPS_INTERPRETATION_FOURIER || interp == VIPS_INTERPRETATION_MATRIX) {
      // These interpretations name no colour space to convert from, so the bands are relabelled
      // with their values unchanged: as grey below three bands, as sRGB otherwise.
      img = img.copy(VImage::option()->set("interpretation",
                                           img.bands() < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    }
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    // 65535 / 257 is exactly 255, so the full 16-bit range maps onto 8 bits: 32768 gives 127.502
    // and becomes 128. A plain cast would clip everything above 255 to white.
    if (img.format() != VIPS_FORMAT_UCHAR) {
      // 16-bit data scaled to 8 bits; other formats cast.
      img = img.format() == VIPS_FORMAT_USHORT ? (img / 257.0).rint().cast(VIPS_FORMAT_UCHAR)
                                               : img.cast(VIPS_FORMAT_UCHAR);
    }
  }
  const bool has_alpha = had_alpha && img.bands() >= 4;
  const int colour_bands = has_alpha ? img.bands() - 1 : img.bands();
  // Bands past the third colour band are dropped: with five bands and an alpha, 0 to 2 are the
  // colour, 4 is the alpha and 3 is ignored. A single band is repeated three times below, so that
  // the result has three in each case.
  VImage rgb = img.extract_band(0, VImage::option()->set("n", std::min(colour_bands, 3)));
  if (rgb.bands() == 1) rgb = VImage::bandjoin({rgb, rgb, rgb});
  if (rgb.bands() == 2) rgb = rgb.bandjoin(rgb.extract_band(0));
  if (alpha) *alpha = has_alpha ? std::optional<VImage>(img.extract_band(img.bands() - 1)) : std::nullopt;
  return rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage to_rgba(const VImage& in) {
  std::optional<VImage> alpha;
  VImage rgb = srgb_colour(in, &alpha);
  VImage out = alpha ? rgb.bandjoin(*alpha) : rgb.bandjoin_const({255});
  return out.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  // At zero the formula is 0 / 0, and its limit is 1. Beyond a distance of 3 the filter is zero,
  // so upsample_axis needs no more than six samples per output pixel.
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Enlarges one axis with a separable Lanczos-3 filter: float bands in, float out.
VImage upsample_axis(const VImage& in, int new_len, bool horizontal) {
  VImage f = in.cast(VIPS_FORMAT_FLOAT).copy_memory();
  const int w = f.width(), h = f.height(), bands = f.bands();
  const int old_len = horizontal ? w : h;
  const int ow = horizontal ? new_len : w;
  const int oh = horizontal ? h : new_len;
  size_t size = 0;
  const float* src = static_cast<const float*>(f.write_to_memory(&size));
  std::vector<float> dst(static_cast<size_t>(ow) * oh * bands);
  const double ratio = static_cast<double>(old_len) / new_len;
  for (int i = 0; i < new_len; ++i) {
    // Pixel centres are mapped, not corners. Going from 4 to 8 pixels, output 3 has its centre at
    // 3.5 * 0.5 - 0.5 = 1.25, so the six samples run from -1 to 4.
    double centre = (i + 0.5) * ratio - 0.5;
    int first = static_cast<int>(std::floor(centre)) - 2;
    double weights[6];
    double total = 0;
    for (int k = 0; k < 6; ++k) {
      weights[k] = lanczos3(centre - (first + k));
      total += weights[k];
    }
    // The six weights add up to nearly 1 but not exactly; dividing by their sum keeps a flat area
    // at its own value.
    for (double& wk : weights) wk /= total;
    const int lines = horizontal ? h : w;
    for (int line = 0; line < lines; ++line) {
      for (int b = 0; b < bands; ++b) {
        double acc = 0;
        for (int k = 0; k < 6; ++k) {
          // Samples outside the picture repeat its edge pixel, so -1 reads pixel 0.
          int j = std::clamp(first + k, 0, old_len - 1);
          size_t idx = horizontal ? (static_cast<size_t>(line) * w + j) * bands + b
                                  : (static_cast<size_t>(j) * w + line) * bands + b;
          acc += weights[k] * src[idx];
        }
        size_t o = horizontal ? (static_cast<size_t>(line) * ow + i) * bands + b
                              : (static_cast<size_t>(i) * ow + line) * bands + b;
        dst[o] = static_cast<float>(acc);
      }
    }
  }
  g_free(const_cast<float*>(src));
  VImage out = image_from_copy(dst.data(), dst.size() * sizeof(float), ow, oh, bands,
                                            VIPS_FORMAT_FLOAT);
  // The image built from bare floats knows nothing of its colour space, so the input's
  // interpretation is put back for the steps that follow.
  return out.copy(VImage::option()->set("interpretation", in.interpretation()));
}

// Shrinks one axis to exactly `new_len` with Lanczos-3. A large factor first
// takes an integer box shrink that leaves at least twice the target.
VImage downsample_axis(VImage img, int new_len, bool horizontal) {
  const int old_len = horizontal ? img.width() : img.height();
  // Shrinking 4000 to 500 is a factor of 8, so the box is 4 and leaves 1000, and Lanczos does the
  // last factor of 2. Below a factor of 4 the box stays under 2 and is skipped.
  int box = static_cast<int>(std::floor(static_cast<double>(old_len) / new_len / 2.0));
  if (box >= 2) {
    img = horizontal ? img.shrinkh(box) : img.shrinkv(box);
  }
  const int len = horizontal ? img.width() : img.height();
  if (len == new_len) return img;
  double factor = static_cast<double>(len) / new_len;
  auto opts = VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3);
  img = horizontal ? img.reduceh(factor, opts) : img.reducev(factor, opts);
  const int got = horizontal ? img.width() : img.height();
  // The reduction rounds its output size by itself, so the exact length is checked here instead of
  // being assumed.
  if (got != new_len) throw std::runtime_error("resampling missed the target size");
  return img;
}

VImage resample_axis(VImage img, int new_len, bool horizontal) {
  const int old_len = horizontal ? img.width() : img.height();
  if (new_len == old_len) return img;
  return new_len < old_len ? downsample_axis(img, new_len, horizontal)
                           : upsample_axis(img, new_len, horizontal);
}

// Both axes to exactly w x h. Shrinking both ways goes through one reduce,
// which caches the rows between its two passes; a large factor first takes an
// integer box shrink that leaves at least twice the target.
VImage resample_bands(VImage img, int w, int h) {
  if (w < img.width() && h < img.height()) {
    const int bh = static_cast<int>(std::floor(static_cast<double>(img.width()) / w / 2.0));
    const int bv = static_cast<int>(std::floor(static_cast<double>(img.height()) / h / 2.0));
    // Each axis has its own box: 4000 x 3000 to 500 x 1500 gives 4 and 1, hence 1000 x 3000, and
    // the reduce then takes both axes by 2.
    if (bh >= 2 || bv >= 2) img = img.shrink(std::max(1, bh), std::max(1, bv));
    const double fh = static_cast<double>(img.width()) / w, fv = static_cast<double>(img.height()) / h;
    if (fh > 1.0 && fv > 1.0) {
      img = img.reduce(fh, fv, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    }
  }
  // Does nothing for an axis that already has its size, and handles the cases where a side grows
  // or stays. Width goes before height, the order enlarge_memory counts on.
  img = resample_axis(resample_axis(img, w, true), h, false);
  if (img.width() != w || img.height() != h) throw std::runtime_error("resampling missed the target size");
  return img;
}

}  // namespace

// Premultiplying weights each colour by its alpha, so hidden colours do not bleed into edges. An
// equal mix of opaque red and fully clear green stays pure red at half alpha, where plain
// averaging would give a murky yellow.
VImage resample_rgba(const VImage& rgba, int w, int h) {
  if (w == rgba.width() && h == rgba.height()) return rgba;
  VImage out = resample_bands(rgba.premultiply(), w, h);
  return out.unpremultiply().rint().cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage resized_rgba(const VImage& decoded, int w, int h) {
  // An 8-bit colour picture is converted from its profile after resizing:
  // the same colours, for a fraction of the pixels.
  if (decoded.format() == VIPS_FORMAT_UCHAR && space_of(decoded) == colour::Space::rgb &&
      has_foreign_profile(decoded)) {
    // The call with the profile removed cannot enter this branch again, so the recursion is one
    // level deep. The profile is taken from `decoded` afterwards.
    VImage small = resized_rgba(without_profile(decoded), w, h);
    // 64 million pixels are 256 million bytes of RGBA. Above that, the profile is put back on the
    // small image and libvips converts it lazily.
    if (static_cast<double>(w) * h > 64e6) return profile_to_srgb(with_profile_of(small, decoded));  // streams
    // In memory, through one lcms2 transform kept for the profile.
    std::vector<std::uint8_t> px = pixels_of(small);
    if (!pixels_to_srgb(decoded, px.data(), px.size() / 4, 4)) return small;
    return image_from_copy(px.data(), px.size(), w, h, 4, VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  }
  std::optional<VImage> alpha;
  VImage rgb = srgb_colour(decoded, &alpha);
  if (alpha) {
    return resample_rgba(
        rgb.bandjoin(*alpha).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), w, h);
  }
  // No alpha at all: the colour bands are resized alone, and the (opaque)
  // alpha joins the small result.
  if (w != rgb.width() || h != rgb.height()) {
    rgb = resample_bands(rgb, w, h);
    // Enlarging leaves floats that can overshoot 0..255; they are rounded first, because the cast
    // clips but also cuts off fractions.
    if (rgb.format() != VIPS_FORMAT_UCHAR) rgb = rgb.rint().cast(VIPS_FORMAT_UCHAR);
  }
  return rgb.bandjoin_const({255}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Scales alpha through a 256-entry table and leaves the colours alone, as they are not
// premultiplied. At 50 percent, 255 becomes 127.5 and rounds to 128, while 101 becomes 50.5 and
// rounds to 50. A negative opacity counts as 0.
VImage fade_alpha(const VImage& rgba, double opacity_pct) {
  const double factor = std::max(0.0, opacity_pct) / 100.0;
  unsigned char table[256];
  for (int a = 0; a < 256; ++a) {
    table[a] = static_cast<unsigned char>(std::clamp<long long>(round_half_even(a * factor), 0, 255));
  }
  VImage lut = image_from_copy(table, sizeof table, 256, 1, 1, VIPS_FORMAT_UCHAR);
  VImage alpha = rgba.extract_band(3).maplut(lut);
  return rgba.extract_band(0, VImage::option()->set("n", 3)).bandjoin(alpha).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Angles are first brought into one turn, so -90 is handled as 270. Quarter turns move whole
// pixels and lose nothing, and they keep the canvas free of the extra border that other angles
// need.
VImage rotate_rgba(const VImage& rgba, double degrees) {
  const double r = floor_mod(degrees, 360.0);
  if (r == 0.0) return rgba;
  if (r == 90.0) return rgba.rot(VIPS_ANGLE_D90);
  if (r == 180.0) return rgba.rot(VIPS_ANGLE_D180);
  if (r == 270.0) return rgba.rot(VIPS_ANGLE_D270);
  // Interpolation mixes neighbouring pixels as resizing does, so it needs premultiplied colour
  // too. The corners uncovered by the turn are filled with transparent zeros.
  VImage pre = rgba.premultiply();
  VImage turned = pre.rotate(r, VImage::option()
                                     ->set("interpolate", vips::VInterpolate::new_from_name("bicubic"))
                                     ->set("background", std::vector<double>{0, 0, 0, 0}));
  return turned.unpremultiply().rint().cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage composite_over(const VImage& base, const VImage& top, int x, int y) {
  // The overlapping rectangle, in base coordinates.
  const long long left = std::max<long long>(0, x);
  const long long top_y = std::max<long long>(0, y);
  const long long right = std::min<long long>(base.width(), static_cast<long long>(x) + top.width());
  const long long bottom = std::min<long long>(base.height(), static_cast<long long>(y) + top.height());
  // Without any overlap the base comes back unchanged; a crop of zero or negative size would be an
  // error.
  if (left >= right || top_y >= bottom) return base;
  const int rw = static_cast<int>(right - left), rh = static_cast<int>(bottom - top_y);

  // Computed lazily, so that a frame streamed from its file is still read in order.
  const int cx = static_cast<int>(left), cy = static_cast<int>(top_y);
  VImage under = base.crop(cx, cy, rw, rh);
  // The crop of `top` starts where the overlap does: for x = -30 the overlap begins at base column
  // 0, which is column 30 of the layer.
  VImage over = top.crop(cx - x, cy - y, rw, rh).cast(VIPS_FORMAT_DOUBLE);
  VImage ud = under.cast(VIPS_FORMAT_DOUBLE);
  VImage as = over.extract_band(3) / 255.0;
  VImage ad = ud.extract_band(3) / 255.0;
  VImage rest = ad * (1.0 - as);
  VImage ao = as + rest;
  // The total alpha is zero where both pixels are clear. libvips then yields 0 for the division,
  // and the mask below picks the base pixel there anyway.
  VImage colour = (over.extract_band(0, VImage::option()->set("n", 3)) * as +
                   ud.extract_band(0, VImage::option()->set("n", 3)) * rest) / ao;
  VImage blended = colour.rint().bandjoin((ao * 255.0).rint()).cast(VIPS_FORMAT_UCHAR);
  // Where the watermark is fully transparent the frame stays exactly as it was.
  VImage patch = (over.extract_band(3) > 0).ifthenelse(blended, under);
  return base.insert(patch, cx, cy).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage composite_layer(const VImage& base, const VImage& layer) {
  const int w = base.width(), h = base.height();
  if (static_cast<double>(w) * h > 64e6 || layer.width() != w || layer.height() != h) {
    return composite_over(base, layer, 0, 0);  // too large to hold: the streaming form
  }
  // Both pictures are rendered into memory and blended there, with the same result as the
  // streaming form. The layer covers the whole frame, so the offset is 0, 0.
  std::vector<std::uint8_t> out = pixels_of(base);
  const std::vector<std::uint8_t> top = pixels_of(layer);
  composite_into(out.data(), w, h, top.data(), w, h, 0, 0);
  return image_from_copy(out.data(), out.size(), w, h, 4, VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Blends `top` into `base` in place, with its corner at (x, y). Both buffers must be RGBA with
// rows packed tight, w * 4 and tw * 4 bytes apart; parts of the layer outside the base are cut
// off.
void composite_into(std::uint8_t* base, int w, int h, const std::uint8_t* top, int tw, int th, int x, int y) {
  // The sum is taken in 64 bits, because compute_position allows offsets close to the limits of
  // int.
  const int left = std::max(0, x), right = static_cast<int>(std::min<long long>(w, static_cast<long long>(x) + tw));
  const int top_y = std::max(0, y), bottom = static_cast<int>(std::min<long long>(h, static_cast<long long>(y) + th));
  for (int row = top_y; row < bottom; ++row) {
    std::uint8_t* u = base + (static_cast<size_t>(row) * w + left) * 4;
    const std::uint8_t* o = top + (static_cast<size_t>(row - y) * tw + (left - x)) * 4;
    for (int col = left; col < right; ++col, u += 4, o += 4) {
      if (o[3] == 0) continue;  // where the layer is clear the picture stays as it was
      // The operations and their order are those libvips carries out for
      // composite_over ("x / 255" is x * (1 / 255), "1 - x" is x * -1 + 1), so
      // the results are the same to the bit.
      constexpr double inv = 1.0 / 255.0;
      const double as = o[3] * inv + 0.0, ad = u[3] * inv + 0.0;
      const double rest = ad * (as * -1.0 + 1.0);
      const double ao = as + rest;
      // The layer's alpha is above zero here, so `ao` is too and the division is defined. A red of
      // 255 with alpha 128 over an opaque 0 gives 128.
      for (int c = 0; c < 3; ++c) u[c] = static_cast<std::uint8_t>(std::rint((o[c] * as + u[c] * rest) / ao));
      u[3] = static_cast<std::uint8_t>(std::rint(ao * 255.0 + 0.0));
    }
  }
}

// Mixes each colour with white by its alpha, using whole numbers until the one division. A value
// of 100 with alpha 51 gives 5100 + 204 * 255 = 57120, and 57120 / 255 = 224.
VImage flatten_white(const VImage& rgba) {
  VImage rgb = rgba.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_INT);
  VImage a = rgba.extract_band(3).cast(VIPS_FORMAT_INT);
  // No exact halves can occur: the remainder of a division by 255 is never 127.5.
  VImage num = rgb * a + (255 - a) * 255;
  return (num.cast(VIPS_FORMAT_DOUBLE) / 255.0).rint().cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage strip_metadata(const VImage& in) {
  // Works on a copy, so the input keeps its fields. The resolution is set to libvips' neutral 1
  // pixel per millimetre instead of being removed, since it belongs to the header.
  VImage out = in.copy(VImage::option()->set("xres", 1.0)->set("yres", 1.0));
  // The list is a separate copy of the names, so fields can be removed while it is walked. It is
  // freed as a whole afterwards.
  char** fields = vips_image_get_fields(out.get_image());
  for (char** f = fields; f && *f; ++f) {
    // Keep the pixel description, drop everything a loader attached.
    static const char* keep[] = {"width", "height", "bands", "format", "coding", "interpretation",
                                 "xoffset", "yoffset", "xres", "yres", "filename", "mode",
                                 "n-pages", "page-height", "delay", "loop", "gif-delay"};
    bool kept = false;
    for (const char* k : keep) kept = kept || std::strcmp(*f, k) == 0;
    // The profile goes as well, so the pixels should be in sRGB before this runs.
    if (!kept) vips_image_remove(out.get_image(), *f);
  }
  g_strfreev(fields);
  return out;
}

VImage with_only_metadata(const VImage& in, const EmbeddedMetadata& meta) {
  VImage out = strip_metadata(in);
  if (!meta.exif.empty()) {
    // The length is given explicitly so that zero bytes inside the header are kept; building the
    // string from the bare pointer would stop at the first one.
    const std::string blob = std::string(EXIF_HEADER, 6) + meta.exif;
    vips_image_set_blob_copy(out.get_image(), "exif-data", blob.data(), blob.size());
  }
  if (!meta.xmp.empty()) vips_image_set_blob_copy(out.get_image(), "xmp-data", meta.xmp.data(), meta.xmp.size());
  return out;
}

using config::Field;

namespace {

// The watermarks this thread prepared last, for the next files of a batch:
// their outputs are mostly of a few sizes. Each entry holds its source, so
// that no other picture can come to its address.
struct RecentWatermark {
  vips::VImage src;
  // The size of the frame the watermark was prepared for, not of the watermark. Together with the
  // source and the preset it forms the key of the entry.
  int out_w, out_h;
  Preset s;
  PreparedWatermark wm;
};
constexpr std::size_t RECENT_WATERMARKS = 4;
// 4 MiB is a picture of 1024 x 1024 in RGBA, so the prepared pixels take at most 16 MiB per
// thread. The sources that the entries hold come on top.
constexpr std::uint64_t RECENT_WATERMARK_BYTES = 4 << 20;  // a larger one is made again

std::vector<RecentWatermark>& recent_watermarks() {
  // One list per thread needs no lock. Its entries stay until newer ones push them out or the
  // thread ends.
  thread_local std::vector<RecentWatermark> recent;
  return recent;
}

std::optional<PreparedWatermark> make_watermark(const vips::VImage& wm_src, int out_w, int out_h, const Preset& s);

}  // namespace

std::optional<PreparedWatermark> prepare_watermark(const vips::VImage& wm_src, int out_w, int out_h,
                                                   const Preset& s) {
  std::vector<RecentWatermark>& recent = recent_watermarks();
  for (const RecentWatermark& r : recent) {
    // The source is compared by address and the preset as a whole, so a change to any setting
    // makes the watermark anew, even one that does not affect it.
    if (r.src.get_image() == wm_src.get_image() && r.out_w == out_w && r.out_h == out_h && r.s == s) return r.wm;
  }
  std::optional<PreparedWatermark> wm = make_watermark(wm_src, out_w, out_h, s);
  if (wm && static_cast<std::uint64_t>(VIPS_IMAGE_SIZEOF_IMAGE(wm->image.get_image())) <= RECENT_WATERMARK_BYTES) {
    // The entry stored first is dropped; a hit does not move an entry back in the line.
    if (recent.size() == RECENT_WATERMARKS) recent.erase(recent.begin());
    recent.push_back({wm_src, out_w, out_h, s, *wm});
  }
  return wm;
}

namespace {

std::optional<PreparedWatermark> make_watermark(const vips::VImage& wm_src, int out_w, int out_h, const Preset& s) {
  // Any basis other than "width" means height. For a frame 2000 wide and a size of 20 percent the
  // target is 400, and a 500 x 100 source measured by width is scaled by 0.8 to 400 x 80.
  double ref = s.equals(Field::out_basis, "width") ? out_w : out_h;
  if (!s.has(Field::out_basis)) s.text(Field::out_basis);  // a missing key is an error
  double target = ref * s.real(Field::wm_size_pct) / 100.0;
  if (!s.has(Field::wm_basis)) s.text(Field::wm_basis);
  double denom = s.equals(Field::wm_basis, "width") ? wm_src.width() : wm_src.height();
  // An empty source or a size of zero or less gives no watermark instead of an error;
  // prepare_watermark does not store that result.
  if (denom <= 0 || target <= 0) return std::nullopt;
  double scale = target / denom;
  int pw = to_pixels(wm_src.width() * scale);
  int ph = to_pixels(wm_src.height() * scale);

  const double angle = s.real_or(Field::wm_angle, 0.0);
  // The need is worked out from sizes alone and checked before any pixel is produced. It adds the
  // enlargement of the source to the scaled and turned pictures.
  check_memory(prepared_watermark_memory(pw, ph, angle) + enlarge_memory(wm_src.width(), wm_src.height(), pw, ph));

  vips::VImage img = to_rgba(wm_src);
  if (pw != img.width() || ph != img.height()) img = resample_rgba(img, pw, ph);

  double opacity = s.real_or(Field::wm_opacity, 100.0);
  // Fading comes before the turn, so that rotate_rgba premultiplies with the final alpha. An
  // opacity of 100 or more skips the step.
  if (opacity < 100.0) img = fade_alpha(img, opacity);

  if (floor_mod(angle, 360.0) != 0.0) img = rotate_rgba(img, angle);

  // copy_memory runs the whole chain once, so that placing the watermark on many frames does not
  // repeat it. `pw` and `ph` are the size before the turn; the image itself can be larger.
  return PreparedWatermark{img.copy_memory(), pw, ph};
}

}  // namespace

}  // namespace trellin::processing
