/*
 * Checks the arithmetic and pixel work that place a watermark on a picture, and the naming of the
 * output files. The numeric tests call pure functions with sizes and a preset, while those under
 * the Geometry fixture build small solid images, run them through a step and read single pixels
 * back. A preset made by default_preset is changed in place with set, and in the longer tests each
 * change stays in force for the checks below it, so their order matters. Expected values are
 * worked out by hand, with halves rounded to the even neighbour.
 */
#include <gtest/gtest.h>

#include "app/processing/image_ops.h"
#include "app/processing/processing.h"
#include "image_support.h"

#include <fstream>
#include <unistd.h>

using namespace trellin::processing;
using trellin::config::default_preset;
using test::solid;
using vips::VImage;

namespace {

// Returns one double for each band, so in a four-band picture index 3 is the alpha.
std::vector<double> pixel(const VImage& img, int x, int y) { return img.getpoint(x, y); }

// Base for the tests that handle images; the tests of plain numbers and names use TEST and go
// without it.
class Geometry : public ::testing::Test {
 protected:
  // When one process runs several of these tests, setup() is called once for each, so it has to
  // stand repeated calls.
  void SetUp() override { setup(); }
};

}  // namespace

TEST(Arithmetic, RoundingAndDivision) {
  // Exact halves go to the even neighbour: 62.5 gives 62 but 87.5 gives 88, and -1.5 gives -2. The
  // later tests count on this, for instance where 127.5 must become an alpha of 128 and 76.5 one
  // of 76.
  const std::pair<double, long long> rounding[] = {{62.5, 62}, {87.5, 88}, {127.5, 128}, {76.5, 76},
                                                    {0.5, 0},   {9.6, 10},  {-0.5, 0},    {-1.5, -2}};
  for (auto [v, r] : rounding) EXPECT_EQ(round_half_even(v), r) << v;
  // Plain C++ division cuts towards zero and would give -2; rounding down gives -3, which keeps
  // centring consistent for negative offsets.
  EXPECT_EQ(floor_div(-5, 2), -3);
  EXPECT_EQ(floor_div(5, 2), 2);
  // The built-in remainder of -90 by 360 is -90; here the result must lie from 0 up to 359, so a
  // turn to the left has a single positive form.
  EXPECT_EQ(floor_mod(-90, 360), 270);
  EXPECT_EQ(floor_mod(-360, 360), 0);
  EXPECT_EQ(floor_mod(720, 360), 0);
}

TEST(Arithmetic, ComputeResize) {
  struct Case { int w, h; const char* mode; long long target; bool shrink; int ew, eh; };
  // 400x250 at width 100 gives 62.5, so 62, while 400x350 gives 87.5, so 88. 1000x5 would come to
  // a height of 0 and is held at 1. With shrink set, 800x600 is not enlarged to 1200. A target of
  // 0 or a side of 0 leaves the size as it was.
  const Case cases[] = {
      {4000, 3000, "long", 1200, true, 1200, 900},   {4000, 3000, "short", 1200, true, 1600, 1200},
      {800, 600, "long", 1200, true, 800, 600},      {800, 600, "long", 1200, false, 1200, 900},
      {1200, 900, "long", 1200, true, 1200, 900},    {1200, 900, "long", 1200, false, 1200, 900},
      {400, 250, "width", 100, true, 100, 62},       {400, 350, "width", 100, true, 100, 88},
      {1000, 5, "width", 100, true, 100, 1},         {4000, 3000, "long", 0, true, 4000, 3000},
      {0, 3000, "width", 100, false, 0, 3000},       {3000, 4000, "height", 1200, true, 900, 1200},
  };
  for (const auto& c : cases) {
    auto [w, h] = compute_resize(c.w, c.h, c.mode, c.target, c.shrink);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " " << c.mode << " " << c.target;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " " << c.mode << " " << c.target;
  }
  // An unknown mode is an error and does not fall back to one of the known ones.
  EXPECT_THROW(compute_resize(10, 10, "diagonal", 5, true), std::runtime_error);
}

TEST(Arithmetic, ComputePositionWorkedExample) {
  auto s = default_preset("p");
  struct Case { const char* anchor; int wm_w, wm_h; int ex, ey; };
  // Margins are 10 % of the unturned size passed last, 240x96: 24 px across and 9.6, so 10 px,
  // down. For "br" that gives 1200 - 240 - 24 = 936 and 900 - 96 - 10 = 794. The 96x240 row is the
  // same watermark after a quarter turn: its own size moves the corner to 1080, 650, but the
  // margins stay 24 and 10.
  const Case cases[] = {{"br", 240, 96, 936, 794}, {"cc", 240, 96, 480, 402}, {"br", 96, 240, 1080, 650},
                        {"tl", 240, 96, 24, 10},   {"tc", 240, 96, 480, 10},  {"cl", 240, 96, 24, 402}};
  for (const auto& c : cases) {
    s.set("wm_anchor", c.anchor);
    auto [x, y] = compute_position(1200, 900, c.wm_w, c.wm_h, s, 240, 96);
    EXPECT_EQ(x, c.ex) << c.anchor;
    EXPECT_EQ(y, c.ey) << c.anchor;
  }
  // A centred watermark 5 px wider than the frame; margins of 0; a margin base of 45 at 10 %.
  s.set("wm_anchor", "cc");
  // (100 - 105) / 2 is -2.5, rounded down to -3.
  EXPECT_EQ(compute_position(100, 100, 105, 10, s, 105, 10).first, -3);
  s.set("wm_anchor", "br");
  s.set("wm_margin_x", 0);
  s.set("wm_margin_y", 0);
  EXPECT_EQ(compute_position(100, 80, 30, 20, s, 30, 20), std::make_pair(70, 60));
  s.set("wm_anchor", "tl");
  s.set("wm_margin_x", 10);
  s.set("wm_margin_x_basis", "height");
  // The basis picks the side that the percentage is taken from: 10 % of the height 45 is 4.5,
  // which rounds to 4. From the width 30 it would be 3, so the two cannot be confused.
  EXPECT_EQ(compute_position(100, 80, 30, 45, s, 30, 45).first, 4);
  s.set("wm_anchor", "middle");
  EXPECT_THROW(compute_position(100, 80, 30, 45, s, 30, 45), std::runtime_error);
}

TEST_F(Geometry, PrepareWatermarkScalesFadesAndTurns) {
  auto s = default_preset("p");
  VImage src = solid(500, 200, {10, 20, 30, 255});
  // The default size is 20 % of the frame's width: 240 px of 1200. The height follows the source's
  // proportions, 200 * 240 / 500 = 96.
  auto wm = prepare_watermark(src, 1200, 900, s);
  ASSERT_TRUE(wm);
  EXPECT_EQ(wm->image.width(), 240);
  EXPECT_EQ(wm->image.height(), 96);
  EXPECT_EQ(wm->base_w, 240);
  // Kept for the next file of the same size; made anew for another size.
  EXPECT_EQ(prepare_watermark(src, 1200, 900, s)->image.get_image(), wm->image.get_image());
  EXPECT_EQ(prepare_watermark(src, 1000, 900, s)->image.width(), 200);

  s.set("wm_size_pct", 0.0);
  // A size of 0 yields no watermark at all, so callers have to test the result before using it.
  EXPECT_FALSE(prepare_watermark(src, 1200, 900, s));
  s.set("wm_size_pct", 20.0);

  // Opacity through the table; alpha is never raised.
  struct Fade { double opacity; double alpha_in; double alpha_out; };
  // Opacity is held to 0..100, so 150 leaves an alpha of 200 alone and -10 gives 0. In between,
  // alpha times opacity is rounded half to even: 3 at 50 % is 1.5, so 2; 1 at 50 % is 0.5, so 0;
  // 255 at 30 % is 76.5, so 76.
  const Fade fades[] = {{100, 255, 255}, {150, 200, 200}, {50, 255, 128}, {50, 3, 2},
                        {50, 1, 0},      {30, 255, 76},   {-10, 255, 0}};
  for (const auto& f : fades) {
    s.set("wm_opacity", f.opacity);
    // 20 % of a 50 px frame is 10 px, the source's own width, so no scaling can disturb the values
    // being compared.
    auto faded = prepare_watermark(solid(10, 10, {1, 2, 3, f.alpha_in}), 50, 50, s);
    ASSERT_TRUE(faded);
    auto px = pixel(faded->image, 0, 0);
    EXPECT_EQ(px[3], f.alpha_out) << f.opacity << " " << f.alpha_in;
    EXPECT_EQ(px[0], 1);
  }
  s.set("wm_opacity", 100);

  // No turn for whole turns; quarter turns are exact transpositions, clockwise.
  VImage marked = solid(40, 20, {0, 0, 255, 255}).copy_memory();
  // Drawing changes the picture in place, which is why it was first copied to memory. The red
  // square marks the top-left corner, so its place after a turn shows the direction.
  marked.draw_rect({255, 0, 0, 255}, 0, 0, 4, 4, VImage::option()->set("fill", true));
  s.set("wm_size_pct", 100.0);  // 40 px on a 40 px frame: no resampling
  for (double angle : {0.0, 360.0, -360.0, 720.0}) {
    s.set("wm_angle", angle);
    auto t = prepare_watermark(marked, 40, 40, s);
    EXPECT_EQ(t->image.width(), 40) << angle;
    EXPECT_EQ(t->image.height(), 20) << angle;
  }
  s.set("wm_angle", 90.0);
  auto cw = prepare_watermark(marked, 40, 40, s);
  EXPECT_EQ(cw->image.width(), 20);
  EXPECT_EQ(cw->image.height(), 40);
  // The base size is the one before the turn: the image is now 20 px wide, but compute_position
  // still needs 40 to work out the margins.
  EXPECT_EQ(cw->base_w, 40);
  EXPECT_EQ(pixel(cw->image, 19, 0)[0], 255);  // top-left went to the top right
  s.set("wm_angle", -90.0);
  auto ccw = prepare_watermark(marked, 40, 40, s);
  EXPECT_EQ(pixel(ccw->image, 0, 39)[0], 255);  // ... and to the bottom left
  s.set("wm_angle", 180.0);
  auto half = prepare_watermark(marked, 40, 40, s);
  EXPECT_EQ(half->image.width(), 40);
  EXPECT_EQ(pixel(half->image, 39, 19)[0], 255);

  // A free angle: the canvas grows, corners are transparent, no colour bleeds in.
  s.set("wm_angle", 30.0);
  auto turned = prepare_watermark(solid(40, 30, {0, 255, 0, 255}), 40, 40, s);
  // The bounding box of 40x30 turned by 30 degrees is 40 * 0.866 + 30 * 0.5 = 49.6 wide and 40 *
  // 0.5 + 30 * 0.866 = 46 high.
  EXPECT_NEAR(turned->image.width(), 50, 1);
  EXPECT_NEAR(turned->image.height(), 46, 1);
  EXPECT_EQ(pixel(turned->image, 0, 0)[3], 0);
  auto centre = pixel(turned->image, turned->image.width() / 2, turned->image.height() / 2);
  EXPECT_EQ(centre, (std::vector<double>{0, 255, 0, 255}));
  // Edge pixels that are partly covered keep the watermark's colour.
  VImage edge = turned->image.extract_band(3) > 0;
  VImage green = (turned->image.extract_band(1) == 255);
  // Comparisons give 0 or 255 for each pixel, so a maximum of 0 means that no pixel with some
  // alpha has a green other than 255. Blending the colour with the empty black around it would
  // darken the rim and fail here.
  EXPECT_EQ((edge & (green == 0)).max(), 0);
}

TEST_F(Geometry, CompositeClipsAtEveryEdge) {
  VImage base = solid(10, 10, {0, 0, 0, 255});
  VImage top = solid(4, 4, {255, 255, 255, 128});
  // The first two places hang over a corner, the next two lie wholly outside the frame, and the
  // last lies inside it.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{-2, -2}, {8, 8}, {-10, 3}, {3, 20}, {3, 3}}) {
    VImage out = composite_over(base, top, x, y);
    EXPECT_EQ(out.width(), 10);
    for (int py : {0, 5, 9}) {
      for (int px : {0, 5, 9}) {
        // The sampled points 0, 5 and 9 are enough for the 4 px square: at -2 it covers 0 and 1,
        // at 8 it covers 8 and 9, at 3 it covers 3 to 6.
        bool inside = px >= x && px < x + 4 && py >= y && py < y + 4;
        auto p = pixel(out, px, py);
        // White at alpha 128 over opaque black gives 255 * 128 / 255 = 128.
        EXPECT_EQ(p[0], inside ? 128 : 0) << x << "," << y << " at " << px << "," << py;
        EXPECT_EQ(p[3], 255);
      }
    }
  }
  // Onto a transparent frame, the watermark keeps its own colour and alpha.
  VImage clear = solid(4, 4, {0, 0, 0, 0});
  EXPECT_EQ(pixel(composite_over(clear, solid(2, 2, {200, 100, 50, 77}), 0, 0), 1, 1),
            (std::vector<double>{200, 100, 50, 77}));
}

TEST_F(Geometry, FlattenWhite) {
  struct Case { std::vector<double> in; double out; };
  // Each value is the colour times its alpha plus white times the rest: 100 at alpha 51 is 20 +
  // 204 = 224, and black at alpha 128 is 127.
  const Case cases[] = {{{0, 0, 0, 128}, 127}, {{0, 0, 0, 0}, 255}, {{10, 10, 10, 255}, 10}, {{100, 100, 100, 51}, 224}};
  for (const auto& c : cases) {
    VImage out = flatten_white(solid(1, 1, c.in));
    EXPECT_EQ(out.bands(), 3);
    EXPECT_EQ(pixel(out, 0, 0)[0], c.out) << c.in[0] << "/" << c.in[3];
  }
}

TEST(Naming, OutputNamesAndNumberedVariants) {
  struct Case { const char* src; const char* suffix; const char* fmt; const char* out; };
  // Only the last extension is cut off, a leading dot does not start one, and the folder is
  // dropped. The format "tiff" is written as .tif.
  const Case cases[] = {
      {"/x/IMG_0001.JPG", "_sukasi", "tiff", "IMG_0001_sukasi.tif"},
      {"IMG_0001.JPG", "_sukasi", "png", "IMG_0001_sukasi.png"},
      {"holiday.beach.jpeg", "_sukasi", "png", "holiday.beach_sukasi.png"},
      {"/a/.hidden", "_sukasi", "png", ".hidden_sukasi.png"},
      {"README", "_sukasi", "png", "README_sukasi.png"},
      {"IMG_0001.jpg", "", "jpg", "IMG_0001.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_output_name(c.src, c.suffix, c.fmt), c.out) << c.src;
  // The format must be one of the known names; "jpeg" is refused, although "jpg" is accepted.
  EXPECT_THROW(build_output_name("a.png", "", "jpeg"), std::runtime_error);

  // The process id keeps test runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("trellin-naming-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "IMG_0001_sukasi_4.png");  // a folder takes a name too
  std::ofstream(dir / "IMG_0001_sukasi_2.png") << "x";
  EXPECT_EQ(numbered_variant(dir, "IMG_0001_sukasi.png", {}), "IMG_0001_sukasi_1.png");
  // The set holds names already promised to other files but not yet on disk. With 1 promised and 2
  // on disk, 3 is the first free number; once 3 is promised as well, the folder at 4 pushes it to
  // 5.
  EXPECT_EQ(numbered_variant(dir, "IMG_0001_sukasi.png", {"IMG_0001_sukasi_1.png"}), "IMG_0001_sukasi_3.png");
  EXPECT_EQ(numbered_variant(dir, "IMG_0001_sukasi.png", {"IMG_0001_sukasi_1.png", "IMG_0001_sukasi_3.png"}),
            "IMG_0001_sukasi_5.png");
  EXPECT_EQ(numbered_variant(dir, "README", {}), "README_1");
  std::filesystem::remove_all(dir);
}

TEST(Naming, SupportedInputs) {
  for (const char* ok : {"/p/IMG_0001.JPG", "scan.TIFF", "x.heic", "a.b.webp", "f.jfif", "g.Xbm", "h.JXL", "i.avif"}) {
    EXPECT_TRUE(is_supported_input(ok)) << ok;
  }
  // Only the last extension of the last path part counts: ".png" is a bare name, and the dot in
  // "/dir.png/file" belongs to the folder.
  for (const char* no : {"photo.jpeg.txt", "README", ".png", "/dir.png/file", "a.svg"}) {
    EXPECT_FALSE(is_supported_input(no)) << no;
  }
}

// A watermark placed by hand: for every cell, both margin bases and a turned
// (non-square) watermark, compute_position puts it back where it was placed.
TEST(Placement, RoundTripsThroughComputePosition) {
  struct Case {
    int x, y;
    const char* anchor;
    bool centred;
  };
  // All nine cells occur, and centre_margins is expected wherever the anchor is centred on at
  // least one axis. The last row lies far outside the frame and must still come back, so margins
  // may not be clamped to the frame.
  const Case cases[] = {{10, 12, "tl", false},     {450, -7, "tc", true},   {1010, 30, "tr", false},
                        {-30, 400, "cl", true},    {523, 401, "cc", true},  {1150, 350, "cr", true},
                        {0, 870, "bl", false},     {600, 700, "bc", true},  {1199, 899, "br", false},
                        {-5000, 20000, "bl", false}};
  for (const char* x_basis : {"width", "height"}) {
    for (const Case& c : cases) {
      auto s = default_preset("p");
      s.set("wm_margin_x_basis", x_basis);
      s.set("wm_margin_y_basis", "width");
      // 130x71 is the size after the turn, used for the position; 120x50 is the size before it,
      // from which the margins are taken.
      const Placement p = place_at(1200, 900, 130, 71, c.x, c.y, s, 120, 50);
      EXPECT_EQ(p.anchor, c.anchor) << c.x << "," << c.y;
      EXPECT_EQ(p.centre_margins, c.centred) << c.x << "," << c.y;
      s.set("wm_anchor", p.anchor);
      s.set("wm_margin_x", p.margin_x);
      s.set("wm_margin_y", p.margin_y);
      s.set("wm_centre_margins", p.centre_margins);
      auto [x, y] = compute_position(1200, 900, 130, 71, s, 120, 50);
      // The place goes through margins in percent and back to whole pixels, so one pixel of
      // rounding is allowed.
      EXPECT_LE(std::abs(x - c.x), 1) << x_basis << " " << c.x << "," << c.y;
      EXPECT_LE(std::abs(y - c.y), 1) << x_basis << " " << c.x << "," << c.y;
    }
  }
  // A stored record without the field centres as before, whatever its margins.
  auto s = default_preset("p");
  s.set("wm_anchor", "cc");
  s.set("wm_margin_x", 40.0);
  // (1200 - 130) / 2 is 535 and (900 - 71) / 2 is 414.5, rounded down to 414. The margin of 40 %
  // would be 48 px of the width 120, but it has no effect here because wm_centre_margins was not
  // set.
  EXPECT_EQ(compute_position(1200, 900, 130, 71, s, 120, 50), std::make_pair(535, 414));
}
