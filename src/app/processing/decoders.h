// Decoders of our own, for what the image library does not read (animated PNG
// frames, IM, MSP) or reads only within ImageMagick's size policy (BMP).
// Plain C++ on byte buffers: every function checks its input and throws
// std::runtime_error on anything malformed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trellin::processing::decode {

struct Raster {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};

// A picture read row by row on demand, straight from the file's bytes: any
// row, in any order, from any thread, so that a picture of any size streams
// through the pipeline. Everything is checked when the decoder is made (the
// file's data must fill the picture), so reading a row cannot fail. The bytes
// must outlive the decoder.
class RowDecoder {
 public:
  virtual ~RowDecoder() = default;
  int width() const { return width_; }
  int height() const { return height_; }
  // Row y (0 at the top) as width * 4 bytes of RGBA.
  virtual void row(int y, std::uint8_t* rgba) const = 0;

 protected:
  int width_ = 0;
  int height_ = 0;
};

// The whole picture in memory.
Raster decode_rows(const RowDecoder& rows);

bool is_msp(std::string_view head);
std::unique_ptr<RowDecoder> msp_rows(std::string_view data);
Raster decode_msp(std::string_view data);

bool is_im(std::string_view head);
std::unique_ptr<RowDecoder> im_rows(std::string_view data);
Raster decode_im(std::string_view data);

// Uncompressed and bit-field BMP/DIB with a Windows header; other variants
// (RLE, OS/2, embedded JPEG or PNG) answer false and go to the image library.
bool is_own_bmp(std::string_view head);
std::unique_ptr<RowDecoder> bmp_rows(std::string_view data);
Raster decode_bmp(std::string_view data);

// DDS: the first picture at its largest size. BC1 to BC5 (BC4 and BC5
// signed or unsigned; BC4 shown grey, BC5 as red and green), BC6H (signed or
// unsigned, its values clamped to 0..1) and BC7, with or without the DX10
// header (the _SRGB and TYPELESS forms included), and uncompressed pictures
// described by bit masks (RGB, RGBA, luminance, luminance with alpha, alpha).
// `reserve(bytes)`, when given, is told what the picture will hold before it
// is allocated (and may throw).
bool is_dds(std::string_view head);
Raster decode_dds(std::string_view data, const std::function<void(std::uint64_t bytes)>& reserve = {});

// The loop count stored in a GIF's NETSCAPE (or ANIMEXTS) block; 0 when there is none.
int gif_loop_count(std::string_view data);

// The pages of a TIFF file in one pass through libtiff's RGBA reader (which
// also reads old-style JPEG and subsampled YCbCr), each as 8-bit RGBA
// (straight alpha) in the order its rows and columns are stored, with the
// page's ICC profile (empty when none) and its Orientation tag (1 when none),
// handed to `page` in order until it answers false. `reserve(bytes)` is told
// what a page will hold before it is read (and may throw). Throws
// std::runtime_error for a damaged file.
struct TiffPage {
  Raster raster;
  std::string icc;
  int orientation = 1;
};
void read_tiff_pages(const std::string& path, const std::function<void(std::uint64_t bytes)>& reserve,
                     const std::function<bool(const TiffPage& page)>& page);

// Animated PNG: true when the file has an acTL chunk before its first IDAT.
bool is_apng(std::string_view data);

// Walks the frames of an animated PNG as full-canvas pictures, with the
// dispose and blend operations applied.
class ApngReader {
 public:
  explicit ApngReader(std::string data);
  ~ApngReader();
  int width() const;
  int height() const;
  int frame_count() const;  // frames of the animation
  int loop_count() const;   // num_plays; 0 = endless
  // The embedded ICC profile (from iCCP); empty when there is none.
  const std::string& icc_profile() const;
  // The next frame; false after the last one.
  bool next(Raster& frame, int& delay_ms);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace trellin::processing::decode
