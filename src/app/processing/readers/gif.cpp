/*
 * Plays a GIF from memory, giving each frame as the full canvas after the frame has been drawn. A
 * light walk over the file's blocks first finds the frame and loop counts without decompressing
 * anything. giflib then does the decoding, fed by a callback that copies from the same bytes. The
 * canvas and the disposal asked for by the last frame are kept between calls of next, so frames
 * come strictly in order. Damage met while decoding is reported with the number of the frame it
 * struck.
 */
#include "app/processing/readers/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/processing/readers/bytes.h"

namespace trellin::processing::decode {

namespace {

// Walks the blocks of a GIF: `app(id, data)` for each application extension
// (its data starting at the first sub-block), `image()` for each image
// descriptor; stops at the trailer, at the end of the data or when a callback
// answers false.
template <class App, class Img>
void walk_blocks(std::string_view d, App&& app, Img&& image) {
  // 13 bytes are the signature and the screen descriptor. Other data is treated as having no
  // blocks, and no error is raised here.
  if (d.size() < 13 || (d.substr(0, 6) != "GIF87a" && d.substr(0, 6) != "GIF89a")) return;
  size_t pos = 13;
  const uint8_t packed = static_cast<uint8_t>(d[10]);
  // The low three bits give the table's size as a power of two: 7 means 256 entries of 3 bytes, so
  // 768 bytes are skipped.
  if (packed & 0x80) pos += 3u << ((packed & 7) + 1);
  // Steps over length-prefixed sub-blocks, including the empty one that ends them. The result may
  // lie past the end of the data, which the main loop's condition catches.
  auto skip_blocks = [&](size_t p) {
    while (p < d.size()) {
      const uint8_t n = static_cast<uint8_t>(d[p]);
      p += 1 + n;
      if (n == 0) break;
    }
    return p;
  };
  while (pos < d.size()) {
    const uint8_t b = static_cast<uint8_t>(d[pos++]);
    if (b == 0x3B) break;
    if (b == 0x21) {
      if (pos >= d.size()) break;
      const uint8_t label = static_cast<uint8_t>(d[pos++]);
      if (label == 0xFF && pos + 12 <= d.size() && static_cast<uint8_t>(d[pos]) == 11) {
        std::string_view id = d.substr(pos + 1, 11);
        size_t p = pos + 12;
        if (!app(id, p)) return;
        pos = skip_blocks(p);
      } else {
        pos = skip_blocks(pos);
      }
    } else if (b == 0x2C) {
      // A frame counts from its descriptor on, even where the file ends
      // inside it: reading it then fails rather than losing it.
      if (!image()) return;
      if (pos + 9 > d.size()) break;
      const uint8_t ipacked = static_cast<uint8_t>(d[pos + 8]);
      pos += 9;
      // A local colour table, sized like the global one, stands between the descriptor and the
      // pixel data.
      if (ipacked & 0x80) pos += 3u << ((ipacked & 7) + 1);
      pos += 1;  // LZW minimum code size
      pos = skip_blocks(pos);
    } else {
      // Any other byte means the block structure is lost, so the walk ends with what it has found
      // so far.
      break;
    }
  }
}

}  // namespace

// The first loop block found decides and ends the walk. A result of 0 means either a stored 0 or
// no such block.
int gif_loop_count(std::string_view d) {
  int loop = 0;
  walk_blocks(
      d,
      [&](std::string_view id, size_t p) {
        if (id != "NETSCAPE2.0" && id != "ANIMEXTS1.0") return true;
        // Expects a length of at least 3, the sub-block id 1, then the count with its low byte
        // first: 03 01 05 00 gives 5.
        if (p + 4 <= d.size() && static_cast<uint8_t>(d[p]) >= 3 && static_cast<uint8_t>(d[p + 1]) == 1) {
          loop = static_cast<uint8_t>(d[p + 2]) | static_cast<uint8_t>(d[p + 3]) << 8;
          return false;
        }
        return true;
      },
      [] { return true; });
  return loop;
}

// This count is what next works towards: it delivers that many frames or throws.
int gif_frame_count(std::string_view d) {
  int frames = 0;
  walk_blocks(d, [](std::string_view, size_t) { return true; }, [&] {
    ++frames;
    return true;
  });
  return frames;
}

// ---------------------------------------------------------------------------
// The frames.

struct GifReader::State {
  // A view, not a copy: the bytes must outlive the reader, because giflib still reads them during
  // next.
  std::string_view data;
  size_t pos = 0;
  GifFileType* gif = nullptr;
  int width = 0, height = 0;
  // `read` counts the frames already delivered, so the one in progress is read + 1.
  int frames = 0, loop = 0, read = 0;
  bool opaque = true;
  // Both are RGBA. `saved` holds the canvas that a frame with DISPOSE_PREVIOUS wants back.
  std::vector<std::uint8_t> canvas, saved;
  // What the previous frame asks to be done with its area before the next.
  int prev_disposal = 0;
  // Kept as the file gave them, possibly reaching outside the canvas; next clips them when it uses
  // them.
  int prev_x = 0, prev_y = 0, prev_w = 0, prev_h = 0;
  bool prev_transparent = false;
  // Stays transparent black when the file has no global colour table.
  std::uint8_t background[4] = {0, 0, 0, 0};
};

namespace {

// giflib's input callback. Near the end it hands over only what is left, and giflib takes the
// short count as a failed read.
int read_bytes(GifFileType* gif, GifByteType* out, int n) {
  auto* st = static_cast<GifReader::State*>(gif->UserData);
  const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), st->data.size() - st->pos);
  std::memcpy(out, st->data.data() + st->pos, k);
  st->pos += k;
  return static_cast<int>(k);
}

[[noreturn]] void gif_failure(const GifReader::State& st, int code) {
  const char* why = GifErrorString(code);
  throw Failed({"fail_gif_frame", {},
                "frame " + std::to_string(st.read + 1) + " of " + std::to_string(st.frames) + ": " +
                    (why ? why : "damaged file")});
}

// Whether any frame's graphic control block has a transparent index.
bool any_transparency(std::string_view d) {
  // These bytes open a graphic control block of 4 data bytes; bit 0 of the byte after them is the
  // transparent flag.
  for (size_t p = d.find("\x21\xF9\x04"); p != std::string_view::npos; p = d.find("\x21\xF9\x04", p + 1)) {
    if (p + 4 < d.size() && (static_cast<uint8_t>(d[p + 3]) & 1)) return true;
  }
  return false;
}

}  // namespace

GifReader::GifReader(std::string_view data) : st_(std::make_unique<State>()) {
  State& st = *st_;
  // Must be set before DGifOpen, which already calls read_bytes to get the header.
  st.data = data;
  st.frames = gif_frame_count(data);
  st.loop = gif_loop_count(data);
  int err = 0;
  st.gif = DGifOpen(&st, read_bytes, &err);
  if (!st.gif) {
    const char* why = GifErrorString(err);
    fail(std::string("not a readable GIF (") + (why ? why : "damaged file") + ")");
  }
  st.width = st.gif->SWidth;
  st.height = st.gif->SHeight;
  if (st.width <= 0 || st.height <= 0) {
    // The destructor does not run when a constructor throws, so the handle is closed here.
    DGifCloseFile(st.gif, &err);
    st.gif = nullptr;
    fail("image has no pixels");
  }
  if (const ColorMapObject* map = st.gif->SColorMap) {
    // An index outside the table falls back to entry 0.
    const int i = st.gif->SBackGroundColor < map->ColorCount ? st.gif->SBackGroundColor : 0;
    put(st.background, map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
  }
  // A graphic control block with the transparent flag may stand anywhere;
  // scanning the bytes for it can only err towards alpha.
  st.opaque = !any_transparency(data);
}

GifReader::~GifReader() {
  if (st_->gif) {
    int err = 0;
    DGifCloseFile(st_->gif, &err);
  }
}

int GifReader::width() const { return st_->width; }
int GifReader::height() const { return st_->height; }
int GifReader::frame_count() const { return st_->frames; }
int GifReader::loop_count() const { return st_->loop; }
bool GifReader::opaque() const { return st_->opaque; }

// Reads records until one image has been drawn. Returns false, leaving `pixels` and `delay_ms`
// untouched, once the counted frames are delivered. With 4 bands the result is RGBA, otherwise RGB
// with the alpha dropped.
bool GifReader::next(std::vector<std::uint8_t>& pixels, int& delay_ms, int bands) {
  State& st = *st_;
  GifFileType* gif = st.gif;
  const size_t stride = static_cast<size_t>(st.width) * 4;
  if (st.canvas.empty()) st.canvas.assign(stride * st.height, 0);
  // Starts afresh on each call, so a frame without a control block gets no transparency, no
  // disposal and no delay instead of its predecessor's.
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (st.read >= st.frames) return false;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) gif_failure(st, gif->Error);
    if (type == TERMINATE_RECORD_TYPE) {
      // The blocks counted more frames than giflib found.
      gif_failure(st, D_GIF_ERR_NO_IMAG_DSCR);
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) gif_failure(st, gif->Error);
      // ext[0] is the sub-block's length and the data follows it.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) DGifExtensionToGCB(ext[0], ext + 1, &gcb);
      // The remaining sub-blocks must be drained, or the next record would be looked for inside
      // this extension.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) gif_failure(st, gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) gif_failure(st, gif->Error);
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;

    // What the previous frame left to do.
    const auto clip = [&](int x, int y, int w, int h, auto&& row) {
      // Five columns from 8 on a canvas 10 wide leave columns 8 and 9.
      const int x0 = std::clamp(x, 0, st.width), x1 = std::clamp(x + w, 0, st.width);
      const int y0 = std::clamp(y, 0, st.height), y1 = std::clamp(y + h, 0, st.height);
      for (int r = y0; r < y1 && x0 < x1; ++r) row(r, x0, x1);
    };
    // Disposal waits until the next frame is wanted, so the caller gets the canvas with the
    // previous frame still on it.
    if (st.prev_disposal == DISPOSE_BACKGROUND) {
      clip(st.prev_x, st.prev_y, st.prev_w, st.prev_h, [&](int r, int x0, int x1) {
        std::uint8_t* p = &st.canvas[r * stride + static_cast<size_t>(x0) * 4];
        for (int x = x0; x < x1; ++x, p += 4) {
          if (st.prev_transparent) {
            std::memset(p, 0, 4);
          } else {
            std::memcpy(p, st.background, 4);
          }
        }
      });
    } else if (st.prev_disposal == DISPOSE_PREVIOUS && !st.saved.empty()) {
      st.canvas.swap(st.saved);
    }
    // Must come after the disposal above and before any drawing, so that the copy is the canvas as
    // this frame found it.
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) st.saved = st.canvas;

    // The frame's rows, in the order they are stored.
    std::vector<GifPixelType> line(static_cast<size_t>(std::max(desc.Width, 0)));
    const bool transparent = gcb.TransparentColor != NO_TRANSPARENT_COLOR;
    const auto draw = [&](int y) {
      // Rows off the canvas are fetched too, since the compressed stream can only be read in
      // sequence.
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) gif_failure(st, gif->Error);
      const int cy = desc.Top + y;
      if (cy < 0 || cy >= st.height) return;
      for (int x = 0; x < desc.Width; ++x) {
        const int cx = desc.Left + x;
        if (cx < 0 || cx >= st.width) continue;
        const int index = line[x];
        // Skipping the pixel lets what earlier frames drew show through.
        if (transparent && index == gcb.TransparentColor) continue;
        std::uint8_t* p = &st.canvas[cy * stride + static_cast<size_t>(cx) * 4];
        if (map && index < map->ColorCount) {
          put(p, map->Colors[index].Red, map->Colors[index].Green, map->Colors[index].Blue);
        } else {
          put(p, 0, 0, 0);
        }
      }
    };
    if (desc.Interlace) {
      // A frame 10 rows high is stored as rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = start[pass]; y < desc.Height; y += step[pass]) draw(y);
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) draw(y);
    }
    st.prev_disposal = gcb.DisposalMode;
    st.prev_x = desc.Left;
    st.prev_y = desc.Top;
    st.prev_w = desc.Width;
    st.prev_h = desc.Height;
    st.prev_transparent = transparent;
    // Raised only after drawing, so that a failure above names the right frame.
    ++st.read;
    if (bands == 4) {
      pixels = st.canvas;
    } else {
      const size_t n = static_cast<size_t>(st.width) * st.height;
      pixels.resize(n * 3);
      const std::uint8_t* in = st.canvas.data();
      std::uint8_t* out = pixels.data();
      for (size_t i = 0; i < n; ++i, in += 4, out += 3) std::memcpy(out, in, 3);
    }
    // GIF delays are in hundredths of a second: 7 becomes 70 ms.
    delay_ms = gcb.DelayTime * 10;
    return true;
  }
}

}  // namespace trellin::processing::decode
