#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/processing/image_ops.h"
#include "app/processing/jpeg_memory.h"
#include "app/processing/readers/jpeg_shrink.h"
#include "app/processing/processing.h"
#include "app/processing/vips_image.h"
#include "image_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace trellin::processing;
using trellin::config::default_preset;
using trellin::config::Preset;
using test::solid;
using vips::VImage;

namespace {

VImage reread(const fs::path& p) { return test::reread(p.string()); }

bool has_field(const VImage& img, const char* name) { return img.get_typeof(name) != 0; }

// The tags of a little-endian TIFF's first directory.
std::vector<int> tiff_tags(const std::string& bytes) {
  auto le = [&](size_t off, int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<unsigned>(static_cast<unsigned char>(bytes.at(off + i))) << (8 * i);
    return v;
  };
  std::vector<int> tags;
  const unsigned ifd = le(4, 4);
  for (unsigned i = 0, n = le(ifd, 2); i < n; ++i) tags.push_back(static_cast<int>(le(ifd + 2 + 12 * i, 2)));
  return tags;
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outputs are read back with the library's readers, some in its modules.
    load_library_modules();
    s = default_preset("t");
  }
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  test::TempDir dir;
  Preset s;
};

}  // namespace

// Every encoder: the size, transparency kept or flattened on white, no metadata left.
TEST_F(Pipeline, EveryFormatRoundTrips) {
  // Left half transparent, right half half-transparent black, with EXIF, ICC-free,
  // and a resolution of 300 dpi on the source.
  VImage src = solid(8, 6, {0, 0, 0, 128}).copy_memory();
  src.draw_rect({0, 0, 0, 0}, 0, 0, 4, 6, VImage::option()->set("fill", true));
  src = src.copy(VImage::option()->set("xres", 300 / 25.4)->set("yres", 300 / 25.4));
  src.pngsave(path("src.png").c_str());
  s.set("resize_enabled", false);

  struct Case { const char* fmt; const char* ext; bool alpha; };
  const Case cases[] = {{"png", ".png", true}, {"jpg", ".jpg", false}, {"bmp", ".bmp", false},
                        {"webp", ".webp", true}, {"gif", ".gif", true}, {"tiff", ".tif", true},
                        {"avif", ".avif", true}, {"jxl", ".jxl", true}};
  for (const auto& c : cases) {
    s.set("out_format", c.fmt);
    std::string out = path(std::string("out") + c.ext);
    process_file(path("src.png"), out, s, nullptr);
    VImage back = reread(out);
    EXPECT_EQ(back.width(), 8) << c.fmt;
    EXPECT_EQ(back.height(), 6) << c.fmt;
    EXPECT_EQ(back.has_alpha(), c.alpha) << c.fmt;
    auto left = back.getpoint(1, 1), right = back.getpoint(6, 1);
    if (c.alpha) {
      EXPECT_EQ(left[3], 0) << c.fmt;
      EXPECT_GT(right[3], 0) << c.fmt;
    } else {
      EXPECT_NEAR(left[0], 255, 2) << c.fmt;   // white where it was transparent
      EXPECT_NEAR(right[0], 127, 3) << c.fmt;  // black at alpha 128 gives 127
    }
    for (const char* meta : {"exif-data", "xmp-data"}) {
      EXPECT_FALSE(has_field(back, meta)) << c.fmt << " " << meta;
    }
    // No profile but sRGB: a JPEG XL decoder describes the file's sRGB
    // colour encoding as a profile of its own.
    if (std::string(c.fmt) != "jxl") EXPECT_FALSE(has_field(back, "icc-profile-data")) << c.fmt;
    EXPECT_FALSE(has_foreign_profile(back)) << c.fmt;
    std::string bytes = test::read_text(out);
    if (std::string(c.fmt) == "tiff") {
      // Upright pixels carry no Orientation tag; the resolution is "no unit".
      const std::vector<int> tags = tiff_tags(bytes);
      EXPECT_EQ(std::count(tags.begin(), tags.end(), 274), 0);
      EXPECT_EQ(std::count(tags.begin(), tags.end(), 296), 1);
      EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
      EXPECT_NEAR(back.xres(), 1.0, 1e-9);
    }
    for (const char* chunk : {"pHYs", "tEXt", "iTXt", "zTXt", "EXIF", "Exif", "ICCP", "XMP "}) {
      EXPECT_EQ(bytes.find(chunk), std::string::npos) << c.fmt << " " << chunk;
    }
  }
  // No temporary files are left in the folder.
  for (auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

// Every output format from sources that must be shrunk at the default size
// (1200 on the long side), with and without a watermark: a picture streamed
// from its file reaches every writer whole, whichever order it pulls rows in.
TEST_F(Pipeline, EveryFormatFromShrunkSources) {
  // A dark gradient, so that a white mark stands out: R follows x, G follows y.
  const int w = 1300, h = 1000;
  const VImage xy = VImage::xyz(w, h);
  const VImage gradient = (xy[0] * (100.0 / w))
                              .bandjoin(xy[1] * (100.0 / h))
                              .bandjoin(xy[0] * 0 + 50)
                              .cast(VIPS_FORMAT_UCHAR)
                              .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                              .copy_memory();
  gradient.pngsave(path("src.png").c_str());
  gradient.jpegsave(path("src.jpg").c_str(), VImage::option()->set("Q", 95));
  gradient.tiffsave(path("src.tif").c_str());
  const Image mark = Image::from_rgba(50, 20, std::vector<std::uint8_t>(50 * 20 * 4, 255).data());
  for (const char* source : {"src.png", "src.jpg", "src.tif"}) {
    for (const OutputFormat& format : output_formats()) {
      s.set("out_format", std::string(format.key));
      VImage plain;
      for (const Image* wm : {static_cast<const Image*>(nullptr), &mark}) {
        const std::string what = std::string(source) + " to " + std::string(format.key) + (wm ? " marked" : "");
        const std::string out = path("out" + std::string(wm ? "-marked" : "") + std::string(format.extension));
        ASSERT_NO_THROW(process_file(path(source), out, s, wm)) << what;
        const VImage back = reread(out).extract_band(0, VImage::option()->set("n", 3));
        ASSERT_EQ(back.width(), 1200) << what;
        ASSERT_EQ(back.height(), 923) << what;
        // Away from the mark, the gradient where it was: (650, 500) of the source.
        const std::vector<double> centre = back.getpoint(600, 461);
        EXPECT_NEAR(centre[0], 50, 6) << what;
        EXPECT_NEAR(centre[1], 50, 6) << what;
        EXPECT_NEAR(centre[2], 50, 6) << what;
        if (!wm) {
          plain = back;
        } else {
          EXPECT_GT((back.cast(VIPS_FORMAT_INT) - plain.cast(VIPS_FORMAT_INT)).abs().max(), 150) << what;
        }
      }
    }
  }
}

TEST_F(Pipeline, JpegFlattensOnWhiteExactly) {
  VImage src = solid(16, 16, {0, 0, 0, 128}).copy_memory();
  src.draw_rect({0, 0, 0, 0}, 0, 0, 8, 16, VImage::option()->set("fill", true));
  src.pngsave(path("a.png").c_str());
  s.set("resize_enabled", false);
  s.set("out_format", "bmp");  // lossless, so the values are exact
  process_file(path("a.png"), path("a.bmp"), s, nullptr);
  VImage back = reread(path("a.bmp"));
  EXPECT_EQ(back.getpoint(2, 2), (std::vector<double>{255, 255, 255}));
  EXPECT_EQ(back.getpoint(12, 2), (std::vector<double>{127, 127, 127}));
}

TEST_F(Pipeline, ExifOrientationSixIsAppliedAndDropped) {
  // 4000 x 3000, red on the left half and blue on the right; the tag says
  // "turn 90 degrees clockwise to view".
  VImage src = solid(4000, 3000, {0, 0, 255}).copy_memory();
  src.draw_rect({255, 0, 0}, 0, 0, 2000, 3000, VImage::option()->set("fill", true));
  src.set("orientation", 6);
  src.jpegsave(path("o6.jpg").c_str(), VImage::option()->set("Q", 90));
  ASSERT_EQ(reread(path("o6.jpg")).get_int("orientation"), 6);

  s.set("out_format", "jpg");
  process_file(path("o6.jpg"), path("o6_out.jpg"), s, nullptr);
  VImage back = reread(path("o6_out.jpg"));
  EXPECT_EQ(back.width(), 900);
  EXPECT_EQ(back.height(), 1200);
  EXPECT_FALSE(has_field(back, "exif-data"));
  EXPECT_GT(back.getpoint(450, 100)[0], 200);   // the red half is now on top
  EXPECT_GT(back.getpoint(450, 1100)[2], 200);  // the blue half at the bottom

  // The preview applies it too and fits in 900.
  Image preview = render_preview(path("o6.jpg"), s, nullptr);
  EXPECT_EQ(preview.width(), 675);
  EXPECT_EQ(preview.height(), 900);
}

TEST_F(Pipeline, WatermarkLandsWhereTheGeometrySays) {
  solid(400, 300, {0, 0, 0, 255}).pngsave(path("frame.png").c_str());
  Image wm = Image::from_rgba(50, 20, std::vector<std::uint8_t>(50 * 20 * 4, 255).data());
  s.set("resize_enabled", false);
  s.set("wm_size_pct", 25.0);  // 100 x 40 on a 400 px wide frame
  process_file(path("frame.png"), path("out.png"), s, &wm);
  VImage back = reread(path("out.png"));
  // br with 10 % margins: x = 400 - 100 - 10 = 290, y = 300 - 40 - 4 = 256.
  EXPECT_EQ(back.getpoint(290, 256)[0], 255);
  EXPECT_EQ(back.getpoint(389, 295)[0], 255);
  EXPECT_EQ(back.getpoint(289, 256)[0], 0);
  EXPECT_EQ(back.getpoint(390, 256)[0], 0);
  EXPECT_EQ(back.getpoint(290, 296)[0], 0);
}

TEST_F(Pipeline, PreviewFitsAndNeverEnlarges) {
  solid(4000, 3000, {10, 20, 30}).jpegsave(path("big.jpg").c_str());
  solid(900, 500, {10, 20, 30}).pngsave(path("wide.png").c_str());
  s.set("resize_enabled", false);
  Image a = render_preview(path("big.jpg"), s, nullptr);
  EXPECT_EQ(std::make_pair(a.width(), a.height()), std::make_pair(900, 675));
  s.set("resize_enabled", true);
  Image b = render_preview(path("big.jpg"), s, nullptr);
  EXPECT_EQ(std::make_pair(b.width(), b.height()), std::make_pair(900, 675));
  Image c = render_preview(path("wide.png"), s, nullptr);
  EXPECT_EQ(std::make_pair(c.width(), c.height()), std::make_pair(900, 500));
  EXPECT_EQ(c.rgba().size(), 900u * 500u * 4u);
}

TEST_F(Pipeline, ResizeHitsTheExactSizeBothWays) {
  solid(4000, 7, {1, 2, 3, 200}).pngsave(path("thin.png").c_str());
  solid(30, 20, {1, 2, 3}).pngsave(path("small.png").c_str());
  s.set("resize_mode", "width");
  struct Case { const char* file; long long px; bool shrink; int w, h; };
  const Case cases[] = {{"thin.png", 7, true, 7, 1},  {"thin.png", 1, true, 1, 1},
                        {"thin.png", 1199, true, 1199, 2}, {"small.png", 333, false, 333, 222},
                        {"small.png", 31, false, 31, 21}};
  for (const auto& c : cases) {
    s.set("resize_px", c.px);
    s.set("shrink_only", c.shrink);
    Image out = process_frame(load_image_rgba(path(c.file)), s, nullptr);
    EXPECT_EQ(out.width(), c.w) << c.file << " " << c.px;
    EXPECT_EQ(out.height(), c.h) << c.file << " " << c.px;
  }
  // Enlarging an opaque flat colour keeps the colour.
  s.set("resize_px", 333);
  s.set("shrink_only", false);
  auto px = process_frame(load_image_rgba(path("small.png")), s, nullptr).rgba();
  EXPECT_EQ(px[0], 1);
  EXPECT_EQ(px[3], 255);
}

TEST_F(Pipeline, BadInputFailsWithAMessageAndWritesNothing) {
  test::write_text(dir.path() / "note.png", "this is not an image");
  std::string jpeg_head = test::read_text(dir.path() / "none");  // empty
  solid(64, 64, {9, 9, 9}).jpegsave(path("whole.jpg").c_str());
  std::string whole = test::read_text(dir.path() / "whole.jpg");
  test::write_text(dir.path() / "cut.jpg", whole.substr(0, whole.size() / 2));

  for (const char* name : {"note.png", "cut.jpg", "missing.png"}) {
    std::string out = path(std::string(name) + ".out.png");
    try {
      process_file(path(name), out, s, nullptr);
      ADD_FAILURE() << name << " did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_GT(std::string(e.what()).size(), 5u) << name;
    }
    EXPECT_FALSE(fs::exists(out)) << name;
  }
  // An unknown format: the exact text, and no file.
  s.set("out_format", "jpeg2000");
  try {
    process_file(path("whole.jpg"), path("x.out"), s, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknown format: jpeg2000");
  }
  EXPECT_FALSE(fs::exists(path("x.out")));
  std::size_t entries = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  EXPECT_EQ(entries, 3u);  // note.png, whole.jpg, cut.jpg
}

TEST_F(Pipeline, ContentDecidesTheDecoder) {
  solid(5, 4, {1, 2, 3, 4}).pngsave(path("really_png.jpg").c_str());
  EXPECT_TRUE(can_open_image(path("really_png.jpg")));
  Image img = load_image_rgba(path("really_png.jpg"));
  EXPECT_EQ(img.width(), 5);
  // A format outside the accepted ones is refused even when libvips could read it.
  test::write_text(dir.path() / "vector.png",
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"></svg>");
  EXPECT_FALSE(can_open_image(path("vector.png")));
}

// A colour JPEG that shrinks is read straight to the target size; the result
// stays close to decoding it whole and resampling.
TEST_F(Pipeline, JpegReadStraightToSizeMatchesTheFullDecode) {
  // Smooth colour with some detail: a gradient crossed by a fine pattern.
  VImage xy = VImage::xyz(900, 600);
  VImage x = xy.extract_band(0), y = xy.extract_band(1);
  VImage r = x * (255.0 / 900), g = y * (255.0 / 600), b = ((x / 7).sin() * 60 + 128);
  VImage::bandjoin({r, g, b}).cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(path("in.jpg").c_str(), VImage::option()->set("Q", 95));
  VImage full = VImage::new_from_file(path("in.jpg").c_str());
  std::vector<std::uint8_t> ref = pixels_of(resized_rgba(full, 300, 200));
  // The decoder's scale chosen for the target itself (6/8), and for a larger
  // size (8/8), as for a picture shrunk into a frame.
  for (const auto& [scale_w, scale_h] : {std::pair{0, 0}, std::pair{400, 267}}) {
    auto fast = decode::read_jpeg_shrunk(path("in.jpg"), 300, 200, scale_w, scale_h);
    ASSERT_TRUE(fast);
    ASSERT_EQ(fast->size(), 300u * 200u * 4u);
    double total = 0;
    int worst = 0;
    for (size_t i = 0; i < 300 * 200; ++i) {
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(int((*fast)[i * 4 + c]) - int(ref[i * 4 + c]));
        total += d;
        worst = std::max(worst, d);
      }
    }
    EXPECT_LT(total / (300 * 200 * 3), 0.5) << scale_w;
    EXPECT_LE(worst, 3) << scale_w;
  }
}

TEST_F(Pipeline, JpegFastPathLeavesOtherKindsAndRefusesCutFiles) {
  solid(400, 300, {90}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))
      .jpegsave(path("grey.jpg").c_str());
  solid(400, 300, {10, 20, 30}).colourspace(VIPS_INTERPRETATION_CMYK).jpegsave(path("cmyk.jpg").c_str());
  EXPECT_FALSE(decode::read_jpeg_shrunk(path("grey.jpg"), 100, 75));
  EXPECT_FALSE(decode::read_jpeg_shrunk(path("cmyk.jpg"), 100, 75));
  // Both still go through the program's own path.
  for (const char* name : {"grey.jpg", "cmyk.jpg"}) {
    s.set("resize_px", 100);
    process_file(path(name), path(std::string(name) + ".png"), s, nullptr);
    VImage back = reread(path(std::string(name) + ".png"));
    EXPECT_EQ(back.width(), 100) << name;
  }

  // Noise, so that the cut falls inside the picture data.
  VImage noise = VImage::gaussnoise(2600, 400).cast(VIPS_FORMAT_UCHAR);
  VImage::bandjoin({noise, noise, noise}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(path("noise.jpg").c_str());
  std::string whole = test::read_text(dir.path() / "noise.jpg");
  test::write_text(dir.path() / "cut.jpg", whole.substr(0, whole.size() * 2 / 3));
  EXPECT_THROW(decode::read_jpeg_shrunk(path("cut.jpg"), 1200, 185), std::runtime_error);
  s.set("resize_px", 1200);
  EXPECT_THROW(process_file(path("cut.jpg"), path("cut.png"), s, nullptr), std::runtime_error);
  EXPECT_FALSE(fs::exists(path("cut.png")));
  EXPECT_THROW(decode::read_jpeg_shrunk(path("missing.jpg"), 10, 10), std::runtime_error);
}

// libjpeg takes its large blocks (a progressive file's coefficients: 5 MB for
// the brightness here) from the program's own layer, which marks them for
// huge pages, and the picture comes out whole from them.
TEST_F(Pipeline, LibjpegsLargeBlocksComeFromTheProgramsLayer) {
  solid(1600, 1600, {200, 100, 50}).jpegsave(path("progressive.jpg").c_str(), VImage::option()->set("interlace", true));
  const long long before = jpeg_memory::large_blocks_marked();
  auto shrunk = decode::read_jpeg_shrunk(path("progressive.jpg"), 400, 400);
  ASSERT_TRUE(shrunk);
  EXPECT_GE(jpeg_memory::large_blocks_marked(), before + 1);
  ASSERT_EQ(shrunk->size(), 400u * 400u * 4u);
  for (size_t i : {size_t{0}, size_t{400 * 200 + 200}, size_t{400 * 400 - 1}}) {
    EXPECT_NEAR((*shrunk)[i * 4], 200, 3) << i;
    EXPECT_NEAR((*shrunk)[i * 4 + 1], 100, 3) << i;
    EXPECT_NEAR((*shrunk)[i * 4 + 2], 50, 3) << i;
  }
}

// Colour is kept at full resolution from quality 90 up.
TEST_F(Pipeline, JpegChromaFollowsQuality) {
  solid(64, 48, {200, 30, 30}).pngsave(path("a.png").c_str());
  s.set("out_format", "jpg");
  for (auto [q, want] : {std::pair{85, "4:2:0"}, std::pair{90, "4:4:4"}}) {
    s.set("quality", q);
    process_file(path("a.png"), path("a.jpg"), s, nullptr);
    VImage back = reread(path("a.jpg"));
    EXPECT_EQ(back.get_string("jpeg-chroma-subsample"), std::string(want)) << q;
  }
}

// A picture too large to hold twice streams through the other JPEG encoder:
// same size, same flattening.
TEST_F(Pipeline, VeryLargeJpegOutputStreams) {
  VImage src = solid(4200, 4000, {0, 0, 0, 128}).copy_memory();
  src.draw_rect({200, 10, 10, 255}, 0, 0, 100, 100, VImage::option()->set("fill", true));
  src.pngsave(path("big.png").c_str());
  s.set("resize_enabled", false);
  s.set("out_format", "jpg");
  process_file(path("big.png"), path("big.jpg"), s, nullptr);
  VImage back = reread(path("big.jpg"));
  EXPECT_EQ(back.width(), 4200);
  EXPECT_EQ(back.height(), 4000);
  EXPECT_NEAR(back.getpoint(2000, 2000)[0], 127, 2);
  EXPECT_NEAR(back.getpoint(50, 50)[0], 200, 3);
}

// Frames of an animation that repeat the previous one, or change it in a small
// area only, come out of the sequence exactly as processing each whole frame
// gives them: shrinking, enlarging or not resizing, with a watermark alone or
// tiled, changes at the corners, the edges and the middle.
TEST_F(Pipeline, AnimationFramesProcessedWhereTheyChangeMatchWholeFrames) {
  const int w = 320, h = 240;
  std::vector<std::uint8_t> base(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &base[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7), p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>(x * y), p[3] = static_cast<std::uint8_t>(128 + (x + y) % 128);
    }
  }
  // Each frame: the one before with a box of w x h at (x, y) in a new colour.
  struct Change { int x, y, w, h; };
  const std::vector<Change> changes = {{0, 0, 0, 0},    {0, 0, 3, 3},     {317, 237, 3, 3},    {160, 120, 2, 1},
                                       {80, 239, 1, 1},  {0, 100, 320, 1}, {20, 20, 260, 200}, {319, 0, 1, 1}};
  std::vector<Image> frames;
  std::vector<std::uint8_t> px = base;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    for (int y = c.y; y < c.y + c.h; ++y) {
      for (int x = c.x; x < c.x + c.w; ++x) {
        std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
        p[0] = static_cast<std::uint8_t>(37 * i), p[1] = 255, p[2] = static_cast<std::uint8_t>(90 + i), p[3] = 255;
      }
    }
    frames.push_back(Image::from_rgba(w, h, px.data()));
  }
  std::vector<std::uint8_t> mark(24 * 10 * 4);
  for (size_t i = 0; i < mark.size(); i += 4) mark[i] = 250, mark[i + 1] = 20, mark[i + 3] = static_cast<std::uint8_t>(i % 255);
  const Image wm = Image::from_rgba(24, 10, mark.data());

  struct Setup { const char* name; bool resize; long long px; bool tile; };
  const Setup setups[] = {{"no resize", false, 0, false}, {"shrunk", true, 100, false}, {"shrunk, tiles", true, 100, true},
                          {"enlarged", true, 900, false}, {"enlarged, tiles", true, 900, true}, {"near", true, 301, true}};
  for (const Setup& setup : setups) {
    s.set("resize_enabled", setup.resize);
    s.set("resize_mode", "width");
    s.set("resize_px", setup.px);
    s.set("shrink_only", false);
    s.set("wm_size_pct", 20.0);
    s.set("wm_tile", setup.tile);
    s.set("wm_tile_gap", 30.0);
    // Frames with alpha, and the same without (as a GIF without a
    // transparent index gives them).
    for (const bool rgb : {false, true}) {
      FrameSequence seq(s, &wm);
      for (size_t i = 0; i < frames.size(); ++i) {
        const Image frame = rgb ? wrap(vimg(frames[i]).extract_band(0, VImage::option()->set("n", 3))) : frames[i];
        const Image got = seq.next(frame);
        const Image want = process_frame(frame, s, &wm);
        ASSERT_EQ(got.width(), want.width()) << setup.name;
        EXPECT_TRUE(got.rgba() == want.rgba()) << setup.name << (rgb ? ", RGB" : ", RGBA") << ", frame " << i;
      }
    }
  }
}

// Enlarging is checked on the size it makes: a small picture brought to
// 20000 pixels is refused before it is resampled, for every format and for
// the preview; a modest enlargement runs.
TEST(Enlarging, IsCheckedOnTheOutputSize) {
  setup();
  test::TempDir dir;
  solid(100, 80, {10, 200, 30}).pngsave((dir / "small.png").c_str());
  Preset s = default_preset("p");
  s.set("resize_px", 20000);
  s.set("shrink_only", false);
  for (const char* fmt : {"png", "jpg", "bmp", "webp", "gif", "tiff"}) {
    s.set("out_format", fmt);
    std::string why;
    try {
      process_file((dir / "small.png").string(), (dir / "big").string(), s, nullptr);
    } catch (const std::exception& e) {
      why = e.what();
    }
    EXPECT_EQ(why.rfind("needs about ", 0), 0u) << fmt << ": " << why;
    EXPECT_FALSE(fs::exists(dir / "big")) << fmt;
  }
  EXPECT_THROW(render_preview((dir / "small.png").string(), s, nullptr), std::runtime_error);
  EXPECT_LT(enlarge_memory(100, 80, 100, 80), 1u);
  EXPECT_EQ(enlarge_memory(100, 80, 200, 160), 200u * 160 * 32);
  s.set("resize_px", 400);
  s.set("out_format", "jpg");
  process_file((dir / "small.png").string(), (dir / "big.jpg").string(), s, nullptr);
  EXPECT_EQ(VImage::new_from_file((dir / "big.jpg").c_str()).width(), 400);
}
