// Text watermarks and tiled watermarks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>

#include "app/config/config.h"
#include "app/processing/geometry.h"
#include "app/processing/image_ops.h"
#include "app/processing/processing.h"
#include "fixtures.h"
#include "image_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace trellin::processing;
using trellin::config::default_preset;
using trellin::config::Preset;
using test::reread;
using test::solid;
using vips::VImage;

namespace {

std::vector<std::uint8_t> bytes_of(const Image& img) { return img.rgba(); }

class Watermarks : public ::testing::Test {
 protected:
  void SetUp() override {
    setup();
    s = default_preset("t");
    s.set("resize_enabled", false);
  }
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  test::TempDir dir;
  Preset s;
};

}  // namespace

// The text is drawn in its colour where the geometry puts the watermark, and
// nowhere else.
TEST_F(Watermarks, TextInkOfItsColourAtTheAnchor) {
  solid(800, 400, {128, 128, 128}).pngsave(path("grey.png").c_str());
  s.set("wm_kind", "text");
  s.set("wm_text", "TEST");
  s.set("wm_text_color", "#FF0000");
  s.set("wm_anchor", "tl");
  s.set("wm_size_pct", 40.0);
  const Image wm = load_watermark(s, std::nullopt);
  ASSERT_FALSE(wm.empty());
  process_file(path("grey.png"), path("out.png"), s, &wm);
  VImage out = reread(path("out.png"));
  ASSERT_EQ(out.bands(), 3);
  size_t size = 0;
  auto* px = static_cast<std::uint8_t*>(out.write_to_memory(&size));
  // The watermark's box: 40 % of the width, at the top left with 10 % margins.
  const int bw = 320, bh = static_cast<int>(std::lround(320.0 * wm.height() / wm.width()));
  const int bx = 32, by = static_cast<int>(std::lround(bh * 0.1));
  int red = 0, changed_outside = 0;
  for (int y = 0; y < out.height(); ++y) {
    for (int x = 0; x < out.width(); ++x) {
      const std::uint8_t* p = px + (static_cast<size_t>(y) * out.width() + x) * 3;
      const bool inside = x >= bx - 1 && x <= bx + bw && y >= by - 1 && y <= by + bh;
      if (inside && p[0] > 220 && p[1] < 40 && p[2] < 40) ++red;
      if (!inside && (p[0] != 128 || p[1] != 128 || p[2] != 128)) ++changed_outside;
    }
  }
  g_free(px);
  EXPECT_GT(red, 1000);
  EXPECT_EQ(changed_outside, 0);
}

// Japanese renders with its own glyphs: different characters give different
// pictures (missing glyphs would all be the same box).
TEST_F(Watermarks, JapaneseGlyphsAreRealGlyphs) {
  trellin::config::WatermarkStyle w;
  w.text = true;
  std::vector<std::vector<std::uint8_t>> seen;
  for (const char* ch : {"あ", "い", "漢", "字"}) {
    w.content = ch;
    const Image img = render_text(w);
    ASSERT_FALSE(img.empty()) << ch;
    for (const auto& other : seen) EXPECT_NE(bytes_of(img), other) << ch;
    seen.push_back(bytes_of(img));
  }
  // Markup characters are text, and several lines are several lines.
  w.content = "<b>&</b>";
  EXPECT_FALSE(render_text(w).empty());
  w.content = "one";
  const int one = render_text(w).height();
  w.content = "one\ntwo";
  EXPECT_GT(render_text(w).height(), one * 3 / 2);
}

// What a rendered text holds, for a text colour `rgb` with a black outline:
// its opaque pixels exactly in `rgb`, those in black, and those of a colour
// that no shade of `rgb` gives (further than 40 from the line from black
// to `rgb`).
struct Inks {
  int text_coloured = 0;
  int edge = 0;
  int foreign = 0;
};
Inks inks_of(const std::vector<std::uint8_t>& px, const std::array<int, 3>& rgb) {
  Inks k;
  const double norm = rgb[0] * rgb[0] + rgb[1] * rgb[1] + rgb[2] * rgb[2];
  for (size_t i = 0; i + 4 <= px.size(); i += 4) {
    const std::uint8_t* p = px.data() + i;
    if (p[3] == 0) continue;
    if (p[3] == 255 && p[0] == rgb[0] && p[1] == rgb[1] && p[2] == rgb[2]) ++k.text_coloured;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0) ++k.edge;
    const double t = (p[0] * rgb[0] + p[1] * rgb[1] + p[2] * rgb[2]) / norm;
    double d2 = 0;
    for (int c = 0; c < 3; ++c) d2 += (p[c] - t * rgb[c]) * (p[c] - t * rgb[c]);
    if (d2 > 40.0 * 40.0) ++k.foreign;
  }
  return k;
}

// Emoji come out in their own colours; the other glyphs of the same text in
// the text's colour, all with the outline. A white text without colour
// glyphs (symbols that emoji fonts also have included) has no colour at all.
TEST_F(Watermarks, EmojiKeepTheirColoursBesideTheTextColour) {
  trellin::config::WatermarkStyle w;
  w.text = true;
  w.rgb[0] = 0x20, w.rgb[1] = 0xC0, w.rgb[2] = 0x40;  // light: a black outline
  w.content = "\u00a9 Ann";
  const Inks plain = inks_of(render_text(w).rgba(), {0x20, 0xC0, 0x40});
  w.content = "\u00a9 Ann \U0001F4F7\U0001F338";
  const Image img = render_text(w);
  const Inks mixed = inks_of(img.rgba(), {0x20, 0xC0, 0x40});
  EXPECT_EQ(plain.foreign, 0);
  EXPECT_GT(mixed.foreign, 2000);
  // The plain glyphs keep their ink (the emoji hold none of this green) and
  // the outline runs round both.
  EXPECT_GT(plain.text_coloured, 2000);
  EXPECT_GE(mixed.text_coloured, plain.text_coloured * 95 / 100);
  EXPECT_LE(mixed.text_coloured, plain.text_coloured * 105 / 100);
  EXPECT_GT(mixed.edge, plain.edge);
  EXPECT_LE(img.width(), 16100);

  w.rgb[0] = w.rgb[1] = w.rgb[2] = 255;
  struct Case {
    const char* text;
    bool colour;
  };
  for (const Case& c : {Case{"\u00a9 2026 Trellin", false}, Case{"\u900f\u304b\u3057\nline two", false},
                        Case{"\u2122 \u00ae \u2665 \u2600 1 # *", false}, Case{"{author} \u00a9", false},
                        Case{"\U0001F338", true}, Case{"1\uFE0F\u20E3", true},
                        Case{"\u5199\u771f \U0001F4F7\n\U0001F338 spring", true}}) {
    w.content = c.text;
    const Inks k = inks_of(render_text(w).rgba(), {255, 255, 255});
    EXPECT_EQ(k.foreign > 500, c.colour) << c.text << ": " << k.foreign;
    EXPECT_GT(k.text_coloured + k.edge, 100) << c.text;
  }
  // The emoji font draws them: none is named as drawn by no font.
  EXPECT_EQ(undrawable_characters("\u00a9 Ann \U0001F4F7\U0001F338 1\uFE0F\u20E3"), U"");
}

// An emoji text through the pipeline keeps its colours in the PNG written,
// and its plain glyphs in the text's colour.
TEST_F(Watermarks, EmojiColoursReachTheOutputFile) {
  solid(900, 300, {128, 128, 128}).pngsave(path("grey.png").c_str());
  s.set("wm_kind", "text");
  s.set("wm_text", "\u00a9 Ann \U0001F4F7\U0001F338");
  s.set("wm_text_color", "#FF0000");
  s.set("wm_size_pct", 90.0);
  s.set("out_format", "png");
  const Image wm = load_watermark(s, std::nullopt);
  ASSERT_FALSE(wm.empty());
  process_file(path("grey.png"), path("out.png"), s, &wm);
  VImage out = reread(path("out.png"));
  ASSERT_EQ(out.bands(), 3);
  // Red ink, and colour that neither the grey, the red nor the white
  // outline gives (those keep green and blue equal).
  const std::vector<std::uint8_t> px = pixels_of(out);
  int red = 0, other = 0;
  for (size_t i = 0; i < px.size(); i += 3) {
    const int r = px[i], g = px[i + 1], b = px[i + 2];
    if (r == 255 && g == 0 && b == 0) ++red;
    if (std::abs(g - b) > 30 || g > r + 30) ++other;
  }
  EXPECT_GT(red, 1000);
  EXPECT_GT(other, 1000);
}

// An empty text is no watermark: the output is what a preset without one gives.
TEST_F(Watermarks, EmptyTextIsNoWatermark) {
  solid(60, 40, {10, 20, 30}).pngsave(path("a.png").c_str());
  process_file(path("a.png"), path("plain.png"), s, nullptr);
  s.set("wm_kind", "text");
  for (const char* text : {"", "  \n "}) {
    s.set("wm_text", text);
    const Image wm = load_watermark(s, std::nullopt);
    EXPECT_TRUE(wm.empty());
    process_file(path("a.png"), path("text.png"), s, wm.empty() ? nullptr : &wm);
    EXPECT_EQ(test::read_text(path("text.png")), test::read_text(path("plain.png")));
  }
}

// Tiles: one where the single watermark sits, the others a step of the tile
// plus the gap apart, covering every cell of the grid, cut at the edges.
TEST_F(Watermarks, TilesCoverTheGridFromTheAnchoredTile) {
  // An opaque white 40 x 20 watermark on a black 400 x 305 frame: 10 % of the
  // width keeps it 40 x 20, and a gap of 50 % steps 60 across and 30 down.
  solid(400, 305, {0, 0, 0}).pngsave(path("black.png").c_str());
  const std::vector<std::uint8_t> white(40 * 20 * 4, 255);
  const Image wm = Image::from_rgba(40, 20, white.data());
  s.set("wm_size_pct", 10.0);
  s.set("wm_anchor", "cc");
  process_file(path("black.png"), path("single.png"), s, &wm);
  VImage single = reread(path("single.png"));
  s.set("wm_tile", true);
  s.set("wm_tile_gap", 50.0);
  process_file(path("black.png"), path("tiled.png"), s, &wm);
  VImage tiled = reread(path("tiled.png"));

  const int tw = 40, th = 20, sx = 60, sy = 30;
  const auto [x, y] = compute_position(400, 305, tw, th, s, tw, th);
  // The anchored tile is exactly the single watermark.
  EXPECT_EQ(single.crop(x, y, tw, th).avg(), 255.0);
  EXPECT_EQ(tiled.crop(x, y, tw, th).avg(), 255.0);
  EXPECT_EQ(tiled.getpoint(x - 1, y)[0], 0.0);
  EXPECT_EQ(tiled.getpoint(x + tw, y)[0], 0.0);
  EXPECT_EQ(tiled.getpoint(x, y + th)[0], 0.0);
  // Every pixel: white exactly where some tile of the grid covers it.
  size_t size = 0;
  auto* px = static_cast<std::uint8_t*>(tiled.write_to_memory(&size));
  int wrong = 0, covered = 0;
  for (int py = 0; py < 305; ++py) {
    for (int qx = 0; qx < 400; ++qx) {
      const int dx = ((qx - x) % sx + sx) % sx, dy = ((py - y) % sy + sy) % sy;
      const bool in_tile = dx < tw && dy < th;
      const std::uint8_t v = px[(static_cast<size_t>(py) * 400 + qx) * tiled.bands()];
      wrong += v != (in_tile ? 255 : 0);
      covered += in_tile;
    }
  }
  g_free(px);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(covered, 400 * 305 * 4 / 9 - 2000);  // (40 * 20) / (60 * 30) of the frame
}

// Every frame of an animation gets the same tiles.
TEST_F(Watermarks, TilesOnEveryAnimationFrame) {
  fixtures::gif(path("anim.gif"), 200, 120, {{1, 10}, {3, 10}, {2, 10}}, 0);
  const std::vector<std::uint8_t> white(20 * 10 * 4, 255);
  const Image wm = Image::from_rgba(20, 10, white.data());
  s.set("out_format", "gif");
  s.set("wm_size_pct", 10.0);  // 20 x 10 on a frame 200 wide
  s.set("wm_tile", true);
  s.set("wm_tile_gap", 100.0);
  process_file(path("anim.gif"), path("out.gif"), s, &wm);
  VImage all = VImage::new_from_file(path("out.gif").c_str(), VImage::option()->set("n", -1)).copy_memory();
  ASSERT_EQ(all.get_int("n-pages"), 3);
  const auto [x, y] = compute_position(200, 120, 20, 10, s, 20, 10);
  for (int page = 0; page < 3; ++page) {
    VImage f = all.crop(0, page * 120, 200, 120);
    int tiles = 0;
    for (int ty = ((y % 20) + 20) % 20; ty + 10 <= 120; ty += 20) {
      for (int tx = ((x % 40) + 40) % 40; tx + 40 <= 200; tx += 40) {
        const auto tile = f.getpoint(tx + 10, ty + 5), gap = f.getpoint(tx + 30, ty + 5);
        EXPECT_EQ(tile[0] + tile[1] + tile[2], 765.0) << page;
        EXPECT_LT(gap[0] + gap[1] + gap[2], 765.0) << page;  // the gap keeps the frame
        ++tiles;
      }
    }
    EXPECT_GE(tiles, 4 * 6) << page;
  }
}

// Backup and restore carry the six watermark fields.
TEST(WatermarkFields, BackupCarriesThem) {
  test::TempDir home;
  ::setenv("APPDATA", home.path().c_str(), 1);
  trellin::config::Config c = trellin::config::Config::load();
  Preset& p = c.presets.front();
  p.set("wm_kind", "text");
  p.set("wm_text", "© 2026 写真\nline two");
  p.set("wm_font", "Noto Serif CJK JP");
  p.set("wm_text_color", "#102030");
  p.set("wm_tile", true);
  p.set("wm_tile_gap", 12.5);
  const Preset before = p;
  c.export_presets((home.path() / "b.zip").string());
  c.presets.front() = default_preset("other");
  c.import_presets((home.path() / "b.zip").string());
  EXPECT_EQ(c.presets.front(), before);
  ::unsetenv("APPDATA");
}

// The in-memory compositing of a whole layer gives the same bits as the
// libvips form, over every pair of alphas and a spread of colours.
TEST(CompositeLayer, SameBitsAsCompositeOver) {
  setup();
  const int w = 256, h = 256;
  std::vector<std::uint8_t> base(static_cast<size_t>(w) * h * 4), top(base.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* b = &base[(static_cast<size_t>(y) * w + x) * 4];
      std::uint8_t* t = &top[(static_cast<size_t>(y) * w + x) * 4];
      b[0] = static_cast<std::uint8_t>(x * 7 + y), b[1] = static_cast<std::uint8_t>(y * 13), b[2] = 200, b[3] = static_cast<std::uint8_t>(x);
      t[0] = static_cast<std::uint8_t>(255 - y), t[1] = static_cast<std::uint8_t>(x * 3), t[2] = 17, t[3] = static_cast<std::uint8_t>(y);
    }
  }
  VImage b = VImage::new_from_memory(base.data(), base.size(), w, h, 4, VIPS_FORMAT_UCHAR).copy_memory();
  VImage t = VImage::new_from_memory(top.data(), top.size(), w, h, 4, VIPS_FORMAT_UCHAR).copy_memory();
  VImage fast = composite_layer(b, t), reference = composite_over(b, t, 0, 0);
  EXPECT_EQ((fast != reference).bandor().max(), 0.0);
}

namespace {

// Sets the memory limit for the life of the object.
struct MemoryLimitFor {
  explicit MemoryLimitFor(std::uint64_t bytes) : saved(limits()) {
    Limits l = saved;
    l.memory = bytes;
    set_limits(l);
  }
  ~MemoryLimitFor() { set_limits(saved); }
  Limits saved;
};

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The watermark prepared for a frame is held within the memory limit: its
// size after scaling and turning is checked before it is made, for a text
// and an image, single and tiled.
TEST_F(Watermarks, PreparedWatermarkWithinTheMemoryLimit) {
  solid(6000, 40, {90, 90, 90}).pngsave(path("wide.png").c_str());
  const std::vector<std::uint8_t> white(100 * 100 * 4, 255);
  const Image square = Image::from_rgba(100, 100, white.data());
  s.set("wm_size_pct", 100.0);
  s.set("wm_angle", 45.0);
  const MemoryLimitFor limit(200ull << 20);
  // 6000 x 6000 turned by 45 degrees: about 8500 x 8500.
  EXPECT_NE(failure_of([&] { process_file(path("wide.png"), path("o.png"), s, &square); }).find("needs about"),
            std::string::npos);
  s.set("wm_tile", true);
  EXPECT_NE(failure_of([&] { process_file(path("wide.png"), path("o.png"), s, &square); }).find("needs about"),
            std::string::npos);
  s.set("wm_tile", false);
  s.set("wm_angle", 0.0);
  s.set("wm_kind", "text");
  s.set("wm_text", "A\nB\nC");  // tall: 6000 wide is far taller than the frame
  const Image text = load_watermark(s, std::nullopt);
  EXPECT_NE(failure_of([&] { process_file(path("wide.png"), path("o.png"), s, &text); }).find("needs about"),
            std::string::npos);
  EXPECT_NE(failure_of([&] { render_preview(path("wide.png"), s, &text); }).find("needs about"), std::string::npos);
  EXPECT_FALSE(fs::exists(path("o.png")));
  // Small enough, it is drawn.
  s.set("wm_size_pct", 5.0);
  EXPECT_EQ(failure_of([&] { process_file(path("wide.png"), path("o.png"), s, &text); }), "");
}

TEST(WatermarkMemory, PreparedSizes) {
  EXPECT_EQ(prepared_watermark_memory(100, 50, 0), 100u * 50 * 4);
  EXPECT_EQ(prepared_watermark_memory(100, 50, 360), 100u * 50 * 4);
  EXPECT_EQ(prepared_watermark_memory(100, 50, 90), 100u * 50 * 4 * 2);
  // 45 degrees: the square's diagonal on each side, held twice, and the scaled picture.
  const double side = 1000 * std::sqrt(2.0) + 2;
  EXPECT_NEAR(static_cast<double>(prepared_watermark_memory(1000, 1000, -45)), 4e6 + side * side * 8, 1e3);
}

// Tiles are bounded in number: a 1 x 1 watermark with no gap over a large
// frame is refused before it is laid out, saying why.
TEST_F(Watermarks, TileCountIsBounded) {
  solid(1200, 900, {0, 0, 0}).pngsave(path("frame.png").c_str());
  const std::vector<std::uint8_t> white(4, 255);
  const Image dot = Image::from_rgba(1, 1, white.data());
  s.set("wm_size_pct", 0.01);  // 1 x 1 on the frame
  s.set("wm_tile", true);
  s.set("wm_tile_gap", 0.0);
  const std::string why = failure_of([&] { process_file(path("frame.png"), path("o.png"), s, &dot); });
  EXPECT_EQ(why.rfind("too many tiles: about ", 0), 0u) << why;
  EXPECT_NE(why.find("at most 1000000"), std::string::npos) << why;
  EXPECT_THROW(check_tile_count(1002, 1000, 1, 1), std::runtime_error);
  EXPECT_NO_THROW(check_tile_count(998, 998, 1, 1));
  // A wider gap makes fewer tiles: drawn.
  s.set("wm_tile_gap", 500.0);
  EXPECT_EQ(failure_of([&] { process_file(path("frame.png"), path("o.png"), s, &dot); }), "");
}

// Long texts are drawn smaller rather than failing: the longest line and the
// most lines allowed both render within 16000 pixels a side; a longer text is
// refused before anything is drawn.
TEST_F(Watermarks, LongTextsRenderWithinBounds) {
  trellin::config::WatermarkStyle w;
  w.text = true;
  for (const std::string& text : {std::string(2000, 'W'), [] {
                                    std::string t;
                                    for (int i = 0; i < 100; ++i) t += "line " + std::to_string(i) + (i < 99 ? "\n" : "");
                                    return t;
                                  }()}) {
    w.content = text;
    const Image img = render_text(w);
    ASSERT_FALSE(img.empty());
    EXPECT_LE(img.width(), 16100);
    EXPECT_LE(img.height(), 16100);
    EXPECT_LE(static_cast<double>(img.width()) * img.height(), 17e6);
  }
  w.content = std::string(2001, 'x');
  EXPECT_EQ(failure_of([&] { render_text(w); }), "the text is too long: at most 2000 characters (it has 2001)");
  // Every blank text draws nothing.
  for (const char* blank : {"\u00a0", "\u200b\u200b", "\u3000\n"}) {
    w.content = blank;
    EXPECT_TRUE(render_text(w).empty()) << blank;
  }
}
