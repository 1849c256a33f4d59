// Pixel operations on libvips images shared by the pipeline. Include only from
// .cpp files: libvips pulls in GLib.
#pragma once

#include <vips/vips8>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/processing/geometry.h"
#include "app/processing/writers/embedded_metadata.h"

namespace trellin::processing {

// The largest picture, in pixels, that the JPEG paths hold whole in memory
// (read straight to size, or written from a plain buffer); a larger one
// streams through libvips.
constexpr double JPEG_HELD_MAX_PIXELS = 16e6;

struct PreparedWatermark {
  vips::VImage image;  // 8-bit RGBA, scaled, faded, turned
  int base_w = 1;      // size before the turn: the basis of the margins
  int base_h = 1;
};

// The watermark scaled, faded and turned for a frame of out_w x out_h, or
// nothing when no watermark is to be drawn. `wm_src` is only read. The last
// few small ones a thread made are kept and handed out again for the same
// source, size and settings (the next files of a batch). Throws
// MemoryLimit before it allocates when the prepared watermark (and its
// enlargement) would hold more than the memory limit.
std::optional<PreparedWatermark> prepare_watermark(const vips::VImage& wm_src, int out_w, int out_h,
                                                   const Preset& s);

// An image made from a copy of `size` bytes of pixels.
vips::VImage image_from_copy(const void* data, size_t size, int width, int height, int bands,
                             VipsBandFormat format);

// An 8-bit image over the pixels of `pixels` (width x height x bands bytes),
// which it takes over and frees when it closes: no copy. The image says
// `interpretation` of itself and stays a plain buffer (pixels_in_memory).
vips::VImage image_taking(std::vector<std::uint8_t>&& pixels, int width, int height, int bands,
                          VipsInterpretation interpretation = VIPS_INTERPRETATION_MULTIBAND);

// The 8-bit pixels of an image that is a plain buffer in memory (made from
// pixels, or by copy_memory), read in place: nothing computed or copied.
// Null for an image that is computed.
const std::uint8_t* pixels_in_memory(const vips::VImage& img);

// The 8-bit pixels of `img` to read: in place when it is in memory, else
// computed into `held` (which then owns them).
const std::uint8_t* pixels_to_read(const vips::VImage& img, std::vector<std::uint8_t>& held);

// The pixels of an image, computed and copied out.
std::vector<std::uint8_t> pixels_of(const vips::VImage& img);

// The pixels of an 8-bit image computed straight into `out`, which keeps its
// memory from one call to the next: frames of one size cost no new pages.
void pixels_into(const vips::VImage& img, std::vector<std::uint8_t>& out);
// The same into `out`, which holds width x height x bands bytes.
void pixels_into(const vips::VImage& img, std::uint8_t* out);

// The rows of an 8-bit image computed once, in order from the top, the way
// the image library's own savers pull them: `take(rows, n, stride)` gets
// them in bands of n rows, each `stride` bytes after the one before, on one
// thread at a time. A picture streamed from its file is read once, top to
// bottom (cut into parts computed one after the other, it would be asked
// again for rows above each part that a resampling kernel reaches, which a
// sequential reader has passed). An exception thrown by `take` stops the
// computation and comes out of the call.
void sink_rows(const vips::VImage& img,
               const std::function<void(const std::uint8_t* rows, int n, std::size_t stride)>& take);

// True when the image is plain 8-bit RGBA in sRGB (no profile to convert
// from): its pixels can be compared and handed over as they are.
bool plain_rgba(const vips::VImage& img);

// The image computed into memory, without its alpha band when every pixel
// is opaque (for encoders where a plane of 255s still costs bytes and time).
vips::VImage in_memory_without_opaque_alpha(const vips::VImage& img);

// Colour profiles. True when `img` carries an embedded ICC profile that it
// must be converted from: usable, of the image's colour space, not sRGB.
bool has_foreign_profile(const vips::VImage& img);

// `img` converted from its embedded profile to 8-bit sRGB (alpha kept), with
// no profile attached. A profile that cannot be used leaves the numbers as
// they are.
vips::VImage profile_to_srgb(const vips::VImage& img);

// `count` 8-bit pixels (3 or 4 `channels`) of a picture decoded from
// `source` converted in place from its embedded profile to sRGB; false (the
// pixels unchanged) when the profile cannot be used.
bool pixels_to_srgb(const vips::VImage& source, std::uint8_t* pixels, size_t count, int channels);

// `img` with the ICC profile of `source` attached.
vips::VImage with_profile_of(const vips::VImage& img, const vips::VImage& source);

// The colour bands of any decoded image as 8-bit sRGB (three bands); its alpha
// band, when it has one, goes to `alpha`.
vips::VImage srgb_colour(const vips::VImage& in, std::optional<vips::VImage>* alpha);

// Any decoded image as 8-bit sRGB with alpha (opaque where the source had none).
vips::VImage to_rgba(const vips::VImage& in);

// A decoded image as 8-bit RGBA resampled to exactly w x h. An image without
// alpha is resampled as RGB and made opaque afterwards.
vips::VImage resized_rgba(const vips::VImage& decoded, int w, int h);

// Lanczos-3 resampling of an RGBA image to exactly w x h, on premultiplied alpha.
vips::VImage resample_rgba(const vips::VImage& rgba, int w, int h);

// Alpha replaced through a 256-entry table: a -> round_half_even(a * factor).
vips::VImage fade_alpha(const vips::VImage& rgba, double opacity_pct);

// Turned clockwise about the centre by `degrees` on an expanded transparent
// canvas (bicubic); exact transpositions for quarter turns.
vips::VImage rotate_rgba(const vips::VImage& rgba, double degrees);

// Source-over of `top` onto `base` (both 8-bit RGBA, straight alpha) at (x, y),
// clipped to `base`.
vips::VImage composite_over(const vips::VImage& base, const vips::VImage& top, int x, int y);

// Source-over of a layer of the base's size onto it (both 8-bit RGBA), the
// same arithmetic as composite_over, computed in one pass over memory: for a
// layer that covers the whole picture (tiles).
vips::VImage composite_layer(const vips::VImage& base, const vips::VImage& layer);

// Source-over of the 8-bit RGBA pixels `top` (tw x th) onto the 8-bit RGBA
// pixels `base` (w x h) with its top-left corner at (x, y), clipped, in
// place: the same arithmetic as composite_over, to the bit.
void composite_into(std::uint8_t* base, int w, int h, const std::uint8_t* top, int tw, int th, int x, int y);

// The image laid over white: each channel (c*a + 255*(255-a)) / 255, rounded. 8-bit RGB.
vips::VImage flatten_white(const vips::VImage& rgba);

// The image's metadata fields (EXIF, ICC, XMP, resolution, ...) removed.
vips::VImage strip_metadata(const vips::VImage& in);

// The image with only the given metadata attached, as the image library's
// savers write it (EXIF with its "Exif" header, XMP): for the formats that
// library writes. Its savers must run without "strip".
vips::VImage with_only_metadata(const vips::VImage& in, const EmbeddedMetadata& meta);

}  // namespace trellin::processing
