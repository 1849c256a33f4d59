// GIF writer of our own: giflib for the file, libimagequant for each frame's
// palette.
#include "app/processing/writers/gif.h"

#include <gif_lib.h>
#include <libimagequant.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/fsutil.h"

namespace fs = std::filesystem;

namespace trellin::processing {

// The last_* fields belong together: add_frame replaces all four at once, and write_frame reads
// only the palette, the indices and the transparent index.
struct GifWriter::State {
  GifFileType* gif = nullptr;
  int width = 0;
  int height = 0;
  fs::path path;
  int loop = -1;
  // The last frame given and what its colours became: a frame equal to it
  // is written again without reducing its colours once more.
  std::vector<unsigned char> last_rgba, last_idx;
  std::vector<GifColorType> last_colours;
  int last_transparent = -1;
};

namespace {

// giflib has no text for a code it does not know and returns null, hence the fallback word.
[[noreturn]] void gif_fail(const char* what, int code) {
  const char* msg = GifErrorString(code);
  throw std::runtime_error(std::string("GIF: ") + what + ": " + (msg ? msg : "error"));
}

}  // namespace

GifWriter::GifWriter(const fs::path& path, int width, int height, int loop)
    : st_(std::make_unique<State>()) {
  // The format stores both sides in 16 bits. Checked before the open, which would truncate an
  // existing file.
  if (width > 65535 || height > 65535) throw Failed({"fail_too_large", {{"format", "GIF"}}});
  st_->width = width;
  st_->height = height;
  st_->path = path;
  st_->loop = loop;
  int err = 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw fsutil::failed_with_reason("fail_create_output");
  // On success giflib owns the descriptor and closes it with the file; on failure it is still ours
  // to close.
  st_->gif = EGifOpenFileHandle(fd, &err);
  if (!st_->gif) {
    ::close(fd);
    gif_fail("cannot create file", err);
  }
  // The loop block and the graphics control blocks need GIF89a. The version goes out with the
  // screen descriptor, so it has to be set before that.
  EGifSetGifVersion(st_->gif, true);
  // No global palette is given, since write_frame sends one with each image.
  if (EGifPutScreenDesc(st_->gif, width, height, 8, 0, nullptr) == GIF_ERROR) {
    gif_fail("cannot write", st_->gif->Error);
  }
  if (loop >= 0) {
    const unsigned char app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    // Sub-block 1 carries the loop count, low byte first: 300 is stored as 44, 1.
    const unsigned char sub[] = {1, static_cast<unsigned char>(loop & 0xff),
                                 static_cast<unsigned char>((loop >> 8) & 0xff)};
    if (EGifPutExtensionLeader(st_->gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(st_->gif, sizeof app, app) == GIF_ERROR ||
        EGifPutExtensionBlock(st_->gif, sizeof sub, sub) == GIF_ERROR ||
        EGifPutExtensionTrailer(st_->gif) == GIF_ERROR) {
      gif_fail("cannot write", st_->gif->Error);
    }
  }
}

// Closes a file that finish did not get to. The result is ignored, because a destructor must not
// throw.
GifWriter::~GifWriter() {
  if (st_ && st_->gif) {
    int err = 0;
    EGifCloseFile(st_->gif, &err);
  }
}

void GifWriter::add_frame(const std::uint8_t* rgba, int delay_ms) {
  // A still has no delay and no disposal; an animation's frames each clear
  // their area when they end.
  const int disposal = st_->loop < 0 ? 0 : 2;
  const int w = st_->width, h = st_->height;
  const size_t n = static_cast<size_t>(w) * h;
  State& st = *st_;
  // Compares the caller's bytes, not the cleaned copy made below. The size test covers the first
  // frame, when nothing is stored yet. A repeated frame still becomes an image of its own, with
  // its own delay.
  if (st.last_rgba.size() == n * 4 && std::memcmp(st.last_rgba.data(), rgba, n * 4) == 0) {
    write_frame(delay_ms, disposal);
    return;
  }
  // GIF has no partial transparency: a pixel is either fully transparent or opaque.
  std::vector<unsigned char> px(rgba, rgba + n * 4);
  bool any_transparent = false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char* p = &px[i * 4];
    // Only alpha 0 counts as transparent; 1 to 254 become opaque. Clearing the hidden colours
    // makes all transparent pixels alike, so they do not use up palette entries.
    if (p[3] == 0) {
      p[0] = p[1] = p[2] = 0;
      any_transparent = true;
    } else {
      p[3] = 255;
    }
  }

  liq_attr* attr = liq_attr_create();
  // Holding back one colour leaves room for the transparent entry that may be appended below: at
  // most 255 + 1 entries, so an index still fits in a byte.
  liq_set_max_colors(attr, any_transparent ? 255 : 256);
  liq_set_speed(attr, 4);
  // The fewest colours that keep the frame near-perfect (quality 98 of 100):
  // a frame of few colours gets a small palette and a smaller file, a photo
  // still gets all 256.
  liq_set_quality(attr, 0, 98);
  // The image refers to px without copying it, so px must stay alive and unchanged until the image
  // is destroyed.
  liq_image* image = liq_image_create_rgba(attr, px.data(), w, h, 0);
  liq_result* res = nullptr;
  if (!image || liq_image_quantize(image, attr, &res) != LIQ_OK) {
    if (image) liq_image_destroy(image);
    liq_attr_destroy(attr);
    throw std::runtime_error("GIF: cannot reduce the colours");
  }
  liq_set_dithering_level(res, 1.0f);
  std::vector<unsigned char> idx(n);
  liq_write_remapped_image(res, image, idx.data(), idx.size());
  // The palette belongs to the result, so its entries are copied out before the result is
  // destroyed.
  const liq_palette* pal = liq_get_palette(res);

  std::vector<GifColorType> colours(pal->count);
  int transparent = -1;
  for (unsigned i = 0; i < pal->count; ++i) {
    colours[i] = {pal->entries[i].r, pal->entries[i].g, pal->entries[i].b};
    if (pal->entries[i].a == 0 && transparent < 0) transparent = static_cast<int>(i);
  }
  liq_result_destroy(res);
  liq_image_destroy(image);
  liq_attr_destroy(attr);
  // The quantizer may return no fully transparent entry; one is then appended, and its black is
  // never shown.
  if (any_transparent && transparent < 0) {
    transparent = static_cast<int>(colours.size());
    colours.push_back({0, 0, 0});
  }
  // Exactly the fully transparent pixels take the transparent index.
  for (size_t i = 0; i < n; ++i) {
    if (px[i * 4 + 3] == 0) {
      idx[i] = static_cast<unsigned char>(transparent);
    } else if (static_cast<int>(idx[i]) == transparent) {
      // An opaque pixel mapped onto the transparent entry: take the nearest other colour.
      int best = -1;
      // Squared RGB distance; on a tie the lower index wins. If the transparent entry is the only
      // one, best stays -1 and the index is kept.
      long best_d = 0;
      for (int c = 0; c < static_cast<int>(colours.size()); ++c) {
        if (c == transparent) continue;
        long dr = colours[c].Red - px[i * 4], dg = colours[c].Green - px[i * 4 + 1],
             db = colours[c].Blue - px[i * 4 + 2];
        long d = dr * dr + dg * dg + db * db;
        if (best < 0 || d < best_d) best = c, best_d = d;
      }
      if (best >= 0) idx[i] = static_cast<unsigned char>(best);
    }
  }
  // The untouched input is kept, for the comparison at the top. All four fields must be set before
  // write_frame, which takes the frame from them.
  st.last_rgba.assign(rgba, rgba + n * 4);
  st.last_idx = std::move(idx);
  st.last_colours = std::move(colours);
  st.last_transparent = transparent;
  write_frame(delay_ms, disposal);
}

void GifWriter::write_frame(int delay_ms, int disposal) {
  const int w = st_->width, h = st_->height;
  std::vector<GifColorType> colours = st_->last_colours;
  const int transparent = st_->last_transparent;
  const std::vector<unsigned char>& idx = st_->last_idx;
  // A colour table holds a power of two of entries, at least 2, and giflib refuses other sizes.
  // With 5 colours bits ends at 3, and three black entries fill the table up to 8; no pixel uses
  // them.
  int bits = 1;
  while ((1 << bits) < static_cast<int>(colours.size())) ++bits;
  colours.resize(static_cast<size_t>(1) << bits, GifColorType{0, 0, 0});
  ColorMapObject* map = GifMakeMapObject(1 << bits, colours.data());
  if (!map) throw std::runtime_error("GIF: out of memory");

  GraphicsControlBlock gcb{};
  gcb.DisposalMode = disposal;
  gcb.UserInputFlag = false;
  // GIF counts delays in hundredths of a second: 25 ms rounds to 3. A positive delay never becomes
  // 0, so 4 ms gives 1, while 0 stays 0. The upper limit is what the 16-bit field holds.
  gcb.DelayTime = static_cast<int>(std::clamp<long long>(std::llround(delay_ms / 10.0), delay_ms > 0 ? 1 : 0, 65535));
  gcb.TransparentColor = transparent >= 0 ? transparent : NO_TRANSPARENT_COLOR;
  GifByteType ext[4];
  size_t len = EGifGCBToExtension(&gcb, ext);
  // The control block applies to the image that follows it, so it has to be written first; &&
  // skips the image if it fails.
  bool ok = EGifPutExtension(st_->gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) != GIF_ERROR &&
            EGifPutImageDesc(st_->gif, 0, 0, w, h, false, map) != GIF_ERROR;
  // giflib keeps its own copy of the map for the image, so this one is freed here, whether or not
  // the writes succeeded.
  GifFreeMapObject(map);
  for (int y = 0; ok && y < h; ++y) {
    ok = EGifPutLine(st_->gif, const_cast<unsigned char*>(idx.data()) + static_cast<size_t>(y) * w, w) != GIF_ERROR;
  }
  if (!ok) gif_fail("cannot write", st_->gif->Error);
}

// The handle is taken out of the state before closing, because giflib frees it even when closing
// fails, and the destructor would otherwise close it again. No frame can be added afterwards.
void GifWriter::finish() {
  int err = 0;
  GifFileType* gif = st_->gif;
  st_->gif = nullptr;
  if (EGifCloseFile(gif, &err) == GIF_ERROR) gif_fail("cannot write", err);
}

}  // namespace trellin::processing
