// The image pipeline: decoding, resize, watermark, encoders, previews and
// output names. Stateless; every operation may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config/preset.h"
#include "app/failure.h"
#include "app/processing/formats.h"
#include "app/processing/geometry.h"
#include "app/processing/limits.h"
#include "app/processing/setup.h"

namespace trellin::processing {

// A decoded image (shared, immutable). Pixels are produced on demand.
class Image {
 public:
  Image();
  bool empty() const;
  int width() const;
  int height() const;
  // 8-bit RGBA, row by row (the image converted when it is not RGBA already).
  std::vector<std::uint8_t> rgba() const;
  static Image from_rgba(int width, int height, const std::uint8_t* pixels);

  struct Impl;
  std::shared_ptr<const Impl> impl;
};

// Decodes a whole image file (its first frame, upright by nothing) into memory
// as 8-bit RGBA: the watermark source of a batch or a preview. Throws.
Image load_image_rgba(const std::string& path);

// A text rendered as a watermark picture: 8-bit RGBA in the style's colour
// with a thin contrasting outline, trimmed to the ink; glyphs of a colour
// font (emoji) keep their own colours, inside the same outline. A text that
// has none is drawn as a mask of one colour. A long text is drawn
// smaller so that the picture stays within 16000 pixels a side. Empty for a
// blank text (config::is_blank_text). Throws with config::text_problem's
// reason for a text too long, MemoryLimit when the picture would hold more
// than the memory limit, and "cannot render the text (...)" otherwise.
// With `max_glyph_px`, glyphs are drawn at most that many pixels high, the
// outline in proportion: a text bound for a small place costs less.
Image render_text(const config::WatermarkStyle& style, int max_glyph_px = 0);

// The font families fontconfig knows, sorted.
std::vector<std::string> font_families();

// The characters of `utf8` (white space and controls aside) that no installed
// font can draw, each once, in the order they come.
std::u32string undrawable_characters(const std::string& utf8);

// The watermark of a preset, made once for a batch or a preview: its text
// rendered (kind "text"), or the image at `wm_path` decoded (nothing without
// a path). Empty means no watermark. Throws when the image cannot be read.
Image load_watermark(const config::Preset& s, const std::optional<std::string>& wm_path);

// One mark of a preset, ready to draw: its settings (config::mark_at: the
// preset with this mark's fields in its wm_* fields) and its picture.
struct Mark {
  config::Preset settings;
  Image picture;        // the image decoded or the text rendered (empty: draws nothing)
  Problem problem;      // why the mark cannot be drawn: every file it would be drawn on fails with it
  bool visible = true;  // wm_visible: a hidden mark is neither read nor drawn
  bool frame_text = false;  // the text of the frame's strip: drawn by the frame, sized to the strip
};
// A preset's marks in drawing order, the first at the bottom.
using Marks = std::vector<Mark>;

// Where the image of a mark is (`mark` is the mark's settings, `index` its
// place), or nothing when it has none.
using MarkImagePath = std::function<std::optional<std::string>(const config::Preset& mark, int index)>;

// The marks of `s`, each made once for a batch or a preview (load_watermark),
// and the text of its frame when it has one (a last mark, frame_text, drawn
// for each file at the size of its strip: a file whose strip text cannot be
// drawn fails with fail_frame_text). The first mark fails as load_watermark
// does (throws); a further mark whose image is missing or cannot be read, or
// whose text cannot be drawn, gets a problem naming it (fail_mark_missing,
// fail_mark_image, fail_mark_text), so that the files it would be drawn on
// fail with it.
Marks load_marks(const config::Preset& s, const MarkImagePath& image_path);

// The first mark of `s` with the picture `wm_src` (null: none), the other
// marks left out (the frame's text kept): what the forms below that take one
// picture draw.
Marks first_mark(const config::Preset& s, const Image* wm_src);

// The corner ("br", "bl", "tr" or "tl") where `mark` anchored "auto" is
// drawn on `picture`, the output (resized, framed) without marks: the one
// where the area the mark covers, from the picture's corner to the mark's far
// side with its margins, has the least sum of luminance differences between
// neighbouring pixels; bottom-right, then bottom-left, top-right, top-left
// among equals. A batch chooses once a file, on its first frame.
std::string quietest_corner(const Image& picture, const Mark& mark);

// The memory that decoding `path` holds at once, from its header: the whole
// image for a progressive JPEG or an interlaced PNG (whose decoders keep all of
// it), a few rows otherwise. 0 when the header cannot be read.
std::uint64_t decode_memory(const std::string& path);

// Opens `path` and reads its header only: true when an accepted decoder takes it.
bool can_open_image(const std::string& path);

// The image shrunk with Lanczos to fit within max_side x max_side (aspect kept,
// never enlarged).
Image fit_within(const Image& image, int max_side);

// One frame through the pipeline: RGBA, resize, the marks. The forms that
// take one picture draw the first mark only (first_mark).
Image process_frame(const Image& frame, const Preset& s, const Image* wm_src);
Image process_frame(const Image& frame, const Preset& s, const Marks& marks);

// The frames of an animation through the pipeline one after the other, as
// the animated outputs take them. A frame equal to the one before it is not
// processed again, and one that differs only in a small area is processed
// only around it; every frame comes out as process_frame gives it.
class FrameSequence {
 public:
  FrameSequence(const Preset& s, const Image* wm_src);
  FrameSequence(const Preset& s, const Marks& marks);
  ~FrameSequence();
  FrameSequence(const FrameSequence&) = delete;
  FrameSequence& operator=(const FrameSequence&) = delete;
  // The next frame (the whole canvas) processed.
  Image next(const Image& frame);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The RGBA image laid over white, as 8-bit RGB.
Image flatten_white(const Image& rgba);

// Reads `src`, writes `dst` in `format` when given (a batch's job carries the
// format it was planned with), else in the preset's format (for "keep", the
// source's; see output_format_for), with the metadata the
// preset asks for. A text watermark with variables ("{file}", "{taken}", ...)
// is drawn with this file's values in place of `wm_src`. Throws Failed with
// the problem's code where it has one (std::exception otherwise). `note`
// (when given) receives what the output could not carry (metadata that could
// not be read or kept); it stays as it was otherwise. With the preset's
// invisible mark on, every frame written carries the mark of `mark_code`
// (empty: the preset's mark_text filled in as for the first file of a batch),
// added after the watermark and before encoding.
void process_file(const std::string& src, const std::string& dst, const Preset& s,
                  const Image* wm_src, Problem* note = nullptr, const OutputFormat* format = nullptr,
                  const std::string& mark_code = {});
// The same with every mark of the preset; a mark with a problem fails the file with it.
void process_file(const std::string& src, const std::string& dst, const Preset& s, const Marks& marks,
                  Problem* note = nullptr, const OutputFormat* format = nullptr, const std::string& mark_code = {});

// The luminance (8-bit, Rec. 601) of the first frame of `src` as stored (no
// turn), read through the readers and limits of a batch and brought down to
// at most `max_side` pixels on its long side when larger: what the
// invisible mark's check examines. Throws with a short message.
struct Luminance {
  std::vector<std::uint8_t> values;
  int width = 0, height = 0;
};
Luminance read_luminance(const std::string& src, int max_side);

// The first frame of `src`, upright and processed, shrunk to fit max_side.
Image render_preview(const std::string& src, const Preset& s, const Image* wm_src,
                     int max_side = 900);
Image render_preview(const std::string& src, const Preset& s, const Marks& marks, int max_side = 900);

// Writes an image as PNG (for previews saved to a file). Throws.
void save_png(const Image& image, const std::string& path);

// The size of the output of `src` with `s`: the first frame's, upright,
// resized as the preset says, from the file's header (no pixel is decoded).
// Throws as reading the file does.
std::pair<int, int> output_size(const std::string& src, const Preset& s);

// Output names: the source's name (all after its last "/") without its
// extension, the suffix and the format's extension.
std::string build_output_name(const std::string& src_path, const std::string& suffix,
                              const std::string& fmt);
// The first numbered variant of `filename` ("name_N.ext", N from 1 up) that
// is neither in `taken` nor a file in `out_dir` (none is looked for when
// `out_dir` is empty). `from`, when given, is where the search starts and is
// set to the N found: a caller that only adds to `taken` (and whose folder
// only gains files) finds each next variant without going over the earlier
// ones again.
std::string numbered_variant(const std::string& out_dir, const std::string& filename,
                             const std::set<std::string>& taken, unsigned long long* from = nullptr);

// A mark's box on the output.
struct MarkBox {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
};

// A preview in layers, for a window that lets a mark be moved: the result
// as render_preview gives it, the same picture without the selected mark,
// and that mark as it is drawn, with its place on the output.
struct PreviewLayers {
  Image result;    // the output, shrunk to fit max_side (0: full size)
  Image base;      // the same without the selected mark (same size as result)
  Image mark;      // the selected mark prepared at the output's scale (empty: none drawn)
  int out_w = 0;   // the output's size
  int out_h = 0;
  int x = 0;       // the watermark's top-left corner on the output
  int y = 0;
  int base_w = 1;  // the watermark's size before the turn: the margins' basis
  int base_h = 1;
  int step_x = 0;  // a tiled watermark's step across and down (0: not tiled)
  int step_y = 0;
  int frames = 1;    // frames of an animation (pages of a TIFF), else 1
  int frame = 0;     // the one shown (0 when `frame` was out of range)
  int delay_ms = 0;  // its delay as stored (0: none)
  std::vector<MarkBox> boxes;  // every mark's box on the output, by index (empty: not drawn)
  std::vector<std::string> anchors;  // the anchor each mark is drawn at, by index ("auto" as the corner chosen)
};
PreviewLayers render_preview_layers(const std::string& src, const Preset& s, const Image* wm_src,
                                    int max_side = 900, int frame = 0);
// The same with every mark; `selected` is the mark given apart.
PreviewLayers render_preview_layers(const std::string& src, const Preset& s, const Marks& marks, int max_side,
                                    int frame, int selected);

}  // namespace trellin::processing
