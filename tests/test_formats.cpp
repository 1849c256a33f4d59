#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>

#include <tiffio.h>

#include "app/processing/readers/gif.h"
#include "app/processing/image_ops.h"
#include "app/processing/processing.h"
#include "image_support.h"
#include "fixtures.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace trellin::processing;
using trellin::config::default_preset;
using trellin::config::Preset;
using test::solid;
using vips::VImage;

namespace {

struct GifInfo {
  int frames = 0;
  std::vector<int> delays_cs;
  std::vector<int> disposals;
  std::vector<int> transparent;                  // per frame, -1 for none
  std::vector<std::vector<unsigned char>> bits;  // palette indices per frame
};

GifInfo read_gif(const fs::path& p) {
  int err = 0;
  GifFileType* g = DGifOpenFileName(p.c_str(), &err);
  EXPECT_NE(g, nullptr);
  GifInfo info;
  if (!g) return info;
  EXPECT_EQ(DGifSlurp(g), GIF_OK);
  info.frames = g->ImageCount;
  for (int i = 0; i < g->ImageCount; ++i) {
    GraphicsControlBlock gcb{};
    if (DGifSavedExtensionToGCB(g, i, &gcb) == GIF_OK) {
      info.delays_cs.push_back(gcb.DelayTime);
      info.disposals.push_back(gcb.DisposalMode);
      info.transparent.push_back(gcb.TransparentColor);
    }
    const SavedImage& img = g->SavedImages[i];
    info.bits.emplace_back(img.RasterBits, img.RasterBits + img.ImageDesc.Width * img.ImageDesc.Height);
  }
  DGifCloseFile(g, &err);
  return info;
}

VImage read_all(const fs::path& p) {
  return VImage::new_from_file(p.c_str(), VImage::option()->set("n", -1)).copy_memory();
}

class Formats : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixtures are made with the library's own writers, some of them in
    // its modules.
    load_library_modules();
    s = default_preset("t");
    s.set("resize_enabled", false);
  }
  fs::path path(const std::string& name) const { return dir.path() / name; }
  std::string run(const std::string& in, const std::string& fmt) {
    s.set("out_format", fmt);
    std::string out = path(in + ".out." + fmt).string();
    process_file(path(in).string(), out, s, nullptr);
    return out;
  }
  test::TempDir dir;
  Preset s;
};

std::string bits_row(std::initializer_list<int> bytes) {
  std::string r;
  for (int b : bytes) r.push_back(static_cast<char>(b));
  return r;
}

}  // namespace

// One small file of every accepted format, each under a name that lies about it.
TEST_F(Formats, EveryInputFormatOpensByContent) {
  VImage rgb = solid(8, 6, {200, 100, 50});
  VImage rgba = solid(8, 6, {200, 100, 50, 255});
  auto magick = [&](const char* f) {
    return [&, f](const fs::path& p) { rgba.magicksave(p.c_str(), VImage::option()->set("format", f)); };
  };
  std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> makers = {
      {"jpeg", [&](const fs::path& p) { rgb.jpegsave(p.c_str()); }},
      {"png", [&](const fs::path& p) { rgba.pngsave(p.c_str()); }},
      {"gif", [&](const fs::path& p) { fixtures::gif(p, 8, 6, {{1, 10}}, std::nullopt); }},
      {"webp", [&](const fs::path& p) { rgba.webpsave(p.c_str()); }},
      {"tiff", [&](const fs::path& p) { rgba.tiffsave(p.c_str()); }},
      {"bmp", magick("bmp")},
      {"bmp3", magick("bmp3")},
      {"ico", magick("ico")},
      {"dds", magick("dds")},
      {"pcx", magick("pcx")},
      {"sgi", magick("sgi")},
      {"tga", magick("tga")},
      {"xbm", [&](const fs::path& p) { rgb.magicksave(p.c_str(), VImage::option()->set("format", "xbm")); }},
      {"pbm", [&](const fs::path& p) { (rgb.extract_band(0) > 128).ppmsave(p.c_str(), VImage::option()->set("format", VIPS_FOREIGN_PPM_FORMAT_PBM)); }},
      {"pgm", [&](const fs::path& p) { rgb.extract_band(0).ppmsave(p.c_str(), VImage::option()->set("format", VIPS_FOREIGN_PPM_FORMAT_PGM)); }},
      {"ppm", [&](const fs::path& p) { rgb.ppmsave(p.c_str()); }},
      {"avif", [&](const fs::path& p) { rgb.heifsave(p.c_str(), VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1)); }},
      {"heic", [&](const fs::path& p) { rgb.heifsave(p.c_str(), VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC)); }},
      {"jxl", [&](const fs::path& p) { rgba.jxlsave(p.c_str()); }},
      {"im", [&](const fs::path& p) { test::write_text(p, fixtures::im("RGB", 8, 6, std::string(8 * 6 * 3, '\x80'))); }},
      {"msp1", [&](const fs::path& p) { test::write_text(p, fixtures::msp(8, 6, std::vector<std::string>(6, bits_row({0xF0})), false)); }},
      {"msp2", [&](const fs::path& p) { test::write_text(p, fixtures::msp(16, 6, std::vector<std::string>(6, bits_row({0xF0, 0x0F})), true)); }},
  };
  for (auto& [name, make] : makers) {
    fs::path p = path("fixture_" + name + ".png");  // never a PNG but for one
    make(p);
    try {
      Image img = load_image_rgba(p.string());
      EXPECT_EQ(img.height(), 6) << name;
      EXPECT_GE(img.width(), 8) << name;
      EXPECT_EQ(img.rgba().size(), static_cast<size_t>(img.width()) * 6 * 4) << name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
  }
}

TEST_F(Formats, OwnDecodersGiveTheRightPixels) {
  // MSP: a set bit is white.
  test::write_text(path("a.msp"), fixtures::msp(8, 1, {bits_row({0x80})}, false));
  auto px = load_image_rgba(path("a.msp").string()).rgba();
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[4], 0);
  test::write_text(path("b.msp"), fixtures::msp(16, 1, {bits_row({0x00, 0xFF})}, true));
  px = load_image_rgba(path("b.msp").string()).rgba();
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[15 * 4], 255);

  // IM: line-interleaved RGB, and a palette.
  std::string rgb_line = std::string("\x10\x20", 2) + std::string("\x30\x40", 2) + std::string("\x50\x60", 2);
  test::write_text(path("c.im"), fixtures::im("RGB", 2, 1, rgb_line));
  px = load_image_rgba(path("c.im").string()).rgba();
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[4], px[5], px[6]}), (std::vector<int>{0x10, 0x30, 0x50, 0x20, 0x40, 0x60}));
  // A palette holds 256 reds, then 256 greens, then 256 blues.
  std::string lut(768, '\0');
  for (int v = 0; v < 256; ++v) {
    lut[v] = static_cast<char>(v);
    lut[256 + v] = static_cast<char>(255 - v);
    lut[512 + v] = static_cast<char>(v / 2);
  }
  // Rows are stored from the bottom up: the file's first row is the picture's last.
  test::write_text(path("d.im"), fixtures::im("Greyscale", 2, 3, lut + std::string("\x07\x08\x09\x0a\xf0\xf1", 6), true));
  px = load_image_rgba(path("d.im").string()).rgba();
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[4]}), (std::vector<int>{0xf0, 0x0f, 0x78, 0xf1}));
  EXPECT_EQ((std::vector<int>{px[5 * 4], px[5 * 4 + 1], px[5 * 4 + 2]}), (std::vector<int>{0x08, 0xf7, 0x04}));
  test::write_text(path("e.im"), fixtures::im("RGB", 1, 2, std::string("\x01\x02\x03\x04\x05\x06", 6)));
  px = load_image_rgba(path("e.im").string()).rgba();
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[4], px[5], px[6]}), (std::vector<int>{4, 5, 6, 1, 2, 3}));
}

TEST_F(Formats, WideBmpOpensBeyondImageMagicksPolicy) {
  solid(20000, 1000, {10, 20, 30}).pngsave(path("wide.png").c_str(), VImage::option()->set("compression", 1));
  std::string bmp = run("wide.png", "bmp");
  fs::rename(bmp, path("wide.bmp"));
  s.set("resize_enabled", true);
  std::string out = run("wide.bmp", "png");
  VImage back = VImage::new_from_file(out.c_str());
  EXPECT_EQ(back.width(), 1200);
  EXPECT_EQ(back.height(), 60);
}

TEST_F(Formats, GifAnimationKeepsTimingLoopAndDisposal) {
  // Durations 0, 50 ms and none; stored loop count 2.
  fixtures::gif(path("a.gif"), 6, 4, {{1, 0}, {2, 5}, {3, std::nullopt}}, 2);
  std::string out = run("a.gif", "gif");
  GifInfo info = read_gif(out);
  EXPECT_EQ(info.frames, 3);
  EXPECT_EQ(info.delays_cs, (std::vector<int>{10, 5, 10}));
  EXPECT_EQ(info.disposals, (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(decode::gif_loop_count(test::read_text(out)), 2);
  VImage all = read_all(out);
  EXPECT_EQ(all.get_array_int("delay"), (std::vector<int>{100, 50, 100}));
  EXPECT_EQ(all.getpoint(0, 4)[1], 255);  // frame 2 is green

  // To webp: the same timing and loop.
  VImage webp = read_all(run("a.gif", "webp"));
  EXPECT_EQ(webp.get_array_int("delay"), (std::vector<int>{100, 50, 100}));
  EXPECT_EQ(webp.get_int("loop"), 2);

  // A still format takes the first frame.
  VImage png = VImage::new_from_file(run("a.gif", "png").c_str());
  EXPECT_EQ(png.height(), 4);
  EXPECT_EQ(png.getpoint(0, 0)[0], 255);
}

// Our GIF reader lays every frame onto the screen as the image library's
// loader does: disposal, transparency, frames in part or past the screen,
// interlaced rows and local palettes.
TEST_F(Formats, GifFramesMatchTheLibrarysLoader) {
  using R = fixtures::GifRect;
  const struct Case {
    const char* name;
    int background;
    std::vector<R> frames;
  } cases[] = {
      {"whole frames", 0, {{0, 0, 12, 9, 0}, {0, 0, 12, 9, 3}, {0, 0, 12, 9, 7}}},
      {"parts kept", 0, {{0, 0, 12, 9, 0, 1}, {2, 1, 5, 4, 4, 1}, {6, 5, 6, 4, 9, 1}}},
      {"parts cleared, opaque", 5, {{0, 0, 12, 9, 0, 2}, {2, 1, 5, 4, 4, 2}, {6, 5, 6, 4, 9, 2}, {0, 0, 3, 3, 1, 2}}},
      {"parts cleared, transparent", 5,
       {{0, 0, 12, 9, 0, 2, 3}, {2, 1, 5, 4, 4, 2, 6}, {6, 5, 6, 4, 9, 1}, {1, 1, 4, 4, 1, 2, 2}}},
      {"restore previous", 0, {{0, 0, 12, 9, 0, 1, 4}, {2, 1, 5, 4, 4, 3}, {3, 2, 6, 4, 9, 3, 0}, {0, 0, 2, 2, 1, 1}}},
      {"transparent over transparent", 0, {{3, 2, 5, 5, 0, 1, 2}, {0, 0, 12, 9, 4, 1, 5}, {1, 4, 9, 3, 2, 0, 7}}},
      {"past the screen", 0, {{0, 0, 12, 9, 0}, {8, 6, 9, 7, 4, 2}, {10, 0, 5, 20, 2, 1}}},
      {"interlaced and local palettes", 0,
       {{0, 0, 12, 9, 0, 1, -1, true}, {1, 1, 10, 7, 3, 1, 2, true, true}, {0, 0, 12, 9, 5, 0, -1, false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("cmp.gif");
    fixtures::gif_animation(file, 12, 9, c.frames, c.background);
    VImage all = VImage::new_from_file(file.c_str(), VImage::option()->set("n", -1));
    const int ph = all.get_int("page-height");
    const std::string data = test::read_text(file);
    decode::GifReader reader(data);
    ASSERT_EQ(reader.frame_count(), static_cast<int>(c.frames.size()));
    ASSERT_EQ(reader.width(), all.width());
    ASSERT_EQ(reader.height(), ph);
    std::vector<std::uint8_t> px;
    int delay = 0;
    for (int i = 0; i < reader.frame_count(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(reader.next(px, delay));
      EXPECT_EQ(delay, 50);
      std::vector<std::uint8_t> want = pixels_of(to_rgba(all.crop(0, i * ph, all.width(), ph)));
      EXPECT_EQ(px, want);
    }
    EXPECT_FALSE(reader.next(px, delay));
  }
}

TEST_F(Formats, GifOfFiveThousandFramesKeepsThemAll) {
  std::vector<fixtures::GifFrame> frames;
  for (int i = 0; i < 5000; ++i) frames.push_back({static_cast<std::uint8_t>(i % 4), 2 + i % 3});
  fixtures::gif(path("long.gif"), 16, 16, frames, 0);
  // Written as GIF: every frame with its delay (read back with giflib; the
  // image library's loader stops at 4097 frames).
  GifInfo gif = read_gif(run("long.gif", "gif"));
  ASSERT_EQ(gif.frames, 5000);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(gif.delays_cs[i], 2 + i % 3) << i;
  // Written as WebP: every frame with its delay and colour.
  VImage all = read_all(run("long.gif", "webp"));
  ASSERT_EQ(all.get_int("n-pages"), 5000);
  const std::vector<int> delays = all.get_array_int("delay");
  ASSERT_EQ(delays.size(), 5000u);
  for (int i : {0, 1, 2, 4096, 4097, 4999}) {
    EXPECT_EQ(delays[i], (2 + i % 3) * 10);
    const std::vector<double> px = all.getpoint(0, i * 16);
    const int lit = i % 4 - 1;  // colour 0 is black; 1, 2 and 3 are red, green and blue
    for (int band = 0; band < 3; ++band) EXPECT_NEAR(px[band], band == lit ? 255 : 0, 3) << i;
  }
}

TEST_F(Formats, GifWithAFrameThatCannotBeReadFails) {
  fixtures::gif(path("cut.gif"), 16, 16, {{1, 10}, {2, 10}, {3, 10}}, 0);
  std::string data = test::read_text(path("cut.gif"));
  // The file ends inside the last frame's pixels.
  test::write_text(path("cut.gif"), data.substr(0, data.size() - 6));
  try {
    run("cut.gif", "webp");
    ADD_FAILURE() << "a frame was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("a frame of the GIF cannot be read (frame 3 of 3: "), std::string::npos) << e.what();
  }
}

TEST_F(Formats, GifWithoutLoopBlockLoopsEndlessly) {
  fixtures::gif(path("b.gif"), 4, 4, {{1, 10}, {3, 10}}, std::nullopt);
  std::string gif = run("b.gif", "gif");
  EXPECT_EQ(decode::gif_loop_count(test::read_text(gif)), 0);
  EXPECT_NE(test::read_text(gif).find("NETSCAPE2.0"), std::string::npos);
  EXPECT_EQ(read_all(run("b.gif", "webp")).get_int("loop"), 0);
}

TEST_F(Formats, SingleFrameGifTakesTheStillPath) {
  fixtures::gif(path("c.gif"), 4, 4, {{2, 10}}, 3);
  std::string out = run("c.gif", "gif");
  EXPECT_EQ(read_gif(out).frames, 1);
  EXPECT_EQ(test::read_text(out).find("NETSCAPE"), std::string::npos);
}

TEST_F(Formats, MultiPageTiffBecomesAnAnimation) {
  VImage pages = solid(5, 3, {255, 0, 0, 255}).join(solid(5, 3, {0, 0, 255, 255}), VIPS_DIRECTION_VERTICAL);
  pages.set("page-height", 3);
  pages.tiffsave(path("p.tif").c_str());
  VImage webp = read_all(run("p.tif", "webp"));
  EXPECT_EQ(webp.get_int("n-pages"), 2);
  EXPECT_EQ(webp.get_array_int("delay"), (std::vector<int>{100, 100}));
  EXPECT_EQ(webp.get_int("loop"), 0);
  EXPECT_GT(webp.getpoint(2, 4)[2], 200);  // page 2 is blue
}

TEST_F(Formats, AnimatedPngFramesAreComposed) {
  using fixtures::fill;
  // Frame 0 is the default image (red); frame 1 lays a blue 2 x 2 square over it;
  // frame 2 (shown after frame 1 is cleared) lays green at the corner.
  std::vector<fixtures::ApngFrame> frames = {
      {4, 4, 0, 0, 1, 10, 0, 0, fill(4, 4, 255, 0, 0, 255)},
      {2, 2, 1, 1, 0, 0, 1, 1, fill(2, 2, 0, 0, 255, 255)},
      {1, 1, 0, 0, 25, 100, 0, 1, fill(1, 1, 0, 255, 0, 128)},
  };
  test::write_text(path("a.png"), fixtures::apng(4, 4, frames, 3, true));
  std::string out = run("a.png", "gif");
  GifInfo info = read_gif(out);
  EXPECT_EQ(info.frames, 3);
  EXPECT_EQ(info.delays_cs, (std::vector<int>{10, 10, 25}));
  EXPECT_EQ(decode::gif_loop_count(test::read_text(out)), 3);
  VImage all = read_all(out);
  EXPECT_EQ(all.getpoint(0, 0)[0], 255);      // frame 0: red
  EXPECT_EQ(all.getpoint(1, 5)[2], 255);      // frame 1: blue square at (1,1)
  EXPECT_EQ(all.getpoint(0, 4)[0], 255);      //          red around it
  // Frame 2: the square was cleared to transparent; the half-green corner is opaque.
  ASSERT_GE(info.transparent.size(), 3u);
  EXPECT_GE(info.transparent[2], 0);
  EXPECT_EQ(info.bits[2][1 * 4 + 1], info.transparent[2]);
  EXPECT_NE(info.bits[2][0], info.transparent[2]);
  EXPECT_NE(info.bits[2][1 * 4 + 0], info.transparent[2]);

  // A still format takes the first frame of the animation.
  VImage png = VImage::new_from_file(run("a.png", "png").c_str());
  EXPECT_EQ(png.getpoint(1, 1)[0], 255);

  // A default image outside the animation is not shown.
  std::vector<fixtures::ApngFrame> two = {{4, 4, 0, 0, 1, 10, 0, 0, fill(4, 4, 0, 255, 0, 255)},
                                          {4, 4, 0, 0, 1, 10, 0, 0, fill(4, 4, 0, 0, 255, 255)}};
  test::write_text(path("b.png"), fixtures::apng(4, 4, two, 0, false, fill(4, 4, 255, 0, 0, 255)));
  VImage b = read_all(run("b.png", "webp"));
  EXPECT_EQ(b.get_int("n-pages"), 2);
  EXPECT_GT(b.getpoint(1, 1)[1], 200);  // green first, never red
  EXPECT_EQ(b.get_int("loop"), 0);
}

// Truncated and damaged files of our own formats, and headers claiming absurd
// sizes, fail their job with a message and write nothing.
TEST_F(Formats, DamagedFilesFailCleanly) {
  using fixtures::fill;
  std::vector<fixtures::ApngFrame> frames = {{8, 8, 0, 0, 1, 10, 0, 0, fill(8, 8, 255, 0, 0, 255)},
                                             {8, 8, 0, 0, 1, 10, 0, 0, fill(8, 8, 0, 0, 255, 255)}};
  const std::string apng = fixtures::apng(8, 8, frames, 0, true);
  const std::string im = fixtures::im("RGB", 8, 8, std::string(8 * 8 * 3, 'x'));
  const std::string msp1 = fixtures::msp(8, 8, std::vector<std::string>(8, ""), false);
  const std::string msp2 = fixtures::msp(16, 8, std::vector<std::string>(8, "ð"), true);
  solid(8, 8, {1, 2, 3}).magicksave(path("src.bmp").c_str(), VImage::option()->set("format", "bmp3"));
  const std::string bmp = test::read_text(path("src.bmp"));

  std::vector<std::pair<std::string, std::string>> cases;
  for (auto& [name, whole] : std::vector<std::pair<std::string, std::string>>{
           {"apng", apng}, {"im", im}, {"msp1", msp1}, {"msp2", msp2}, {"bmp", bmp}}) {
    for (size_t cut : {whole.size() - 1, whole.size() * 2 / 3, whole.size() / 2, size_t{20}}) {
      cases.push_back({name + "_cut" + std::to_string(cut), whole.substr(0, cut)});
    }
  }
  cases.push_back({"bmp_huge", fixtures::bmp_header(100000, 100000, 24)});
  cases.push_back({"bmp_negative", fixtures::bmp_header(-5, 5, 24)});
  cases.push_back({"im_huge", fixtures::im("RGB", 99999, 99999, "xyz")});
  cases.push_back({"im_zero", fixtures::im("L", 0, 7, "xyz")});
  std::string huge_apng = apng;
  huge_apng[16] = '';  // IHDR width 2^31 - something, CRC now wrong too
  cases.push_back({"apng_huge", huge_apng});

  for (const auto& [name, bytes] : cases) {
    test::write_text(path(name + ".png"), bytes);
    for (const char* fmt : {"png", "gif"}) {
      s.set("out_format", fmt);
      std::string out = path(name + ".out").string();
      try {
        process_file(path(name + ".png").string(), out, s, nullptr);
        // A file cut after its pixel data may still hold a whole picture.
        // (An animated PNG whose animation is cut shows its default image.)
        EXPECT_TRUE(name.find("cut") != std::string::npos && !name.ends_with("_cut20")) << name;
        fs::remove(out);
      } catch (const std::runtime_error& e) {
        EXPECT_FALSE(std::string(e.what()).empty()) << name;
        EXPECT_FALSE(fs::exists(out)) << name;
      }
    }
  }
}

TEST_F(Formats, HeifFailsLikeAnUnreadableFileWhenItsDecoderIsMissing) {
  solid(8, 6, {1, 2, 3}).heifsave(path("x.heic").c_str());
  EXPECT_TRUE(is_supported_input(path("x.heic").string()));
  EXPECT_TRUE(can_open_image(path("x.heic").string()));
  vips_operation_block_set("VipsForeignLoadHeif", TRUE);
  EXPECT_FALSE(can_open_image(path("x.heic").string()));
  EXPECT_THROW(run("x.heic", "png"), std::runtime_error);
  vips_operation_block_set("VipsForeignLoadHeif", FALSE);
  EXPECT_NO_THROW(run("x.heic", "png"));
}

// 16-bit animation frames come down to 8 bits as still 16-bit PNGs do
// (round(v / 257)), with no gamma applied.
TEST_F(Formats, SixteenBitAnimatedPngFramesScaleExactly) {
  auto frame16 = [](uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
    std::vector<uint8_t> px;
    for (int i = 0; i < 4; ++i) {
      for (uint16_t v : {r, g, b, a}) {
        px.push_back(static_cast<uint8_t>(v >> 8));
        px.push_back(static_cast<uint8_t>(v & 0xff));
      }
    }
    return px;
  };
  std::string png("\x89PNG\r\n\x1a\n", 8), ihdr, actl;
  fixtures::be32(ihdr, 2);
  fixtures::be32(ihdr, 2);
  ihdr += std::string("\x10\x06\x00\x00\x00", 5);
  fixtures::chunk(png, "IHDR", ihdr);
  fixtures::be32(actl, 2);
  fixtures::be32(actl, 0);
  fixtures::chunk(png, "acTL", actl);
  auto fctl = [&](uint32_t seq) {
    std::string d;
    for (uint32_t v : {seq, 2u, 2u, 0u, 0u}) fixtures::be32(d, v);
    fixtures::be16(d, 1);
    fixtures::be16(d, 10);
    d += std::string("\x00\x00", 2);
    fixtures::chunk(png, "fcTL", d);
  };
  fctl(0);
  fixtures::chunk(png, "IDAT", fixtures::zrows(2, 2, frame16(0x12FF, 0x8080, 0x0100, 0xFFFF), 8));
  fctl(1);
  std::string fdat;
  fixtures::be32(fdat, 2);
  fixtures::chunk(png, "fdAT", fdat + fixtures::zrows(2, 2, frame16(0x7F80, 0xFFFF, 0x0000, 0xFFFF), 8));
  fixtures::chunk(png, "IEND", "");
  test::write_text(path("deep.png"), png);

  VImage still = VImage::new_from_file(run("deep.png", "png").c_str());
  EXPECT_EQ(still.getpoint(1, 1), (std::vector<double>{19, 128, 1}));  // opaque: stored as RGB
  VImage all = read_all(run("deep.png", "gif"));
  ASSERT_EQ(all.get_int("n-pages"), 2);
  EXPECT_EQ(all.extract_band(0, VImage::option()->set("n", 3)).getpoint(1, 3), (std::vector<double>{127, 255, 0}));
}

// An animated PNG whose animation is invalid is shown as its default image,
// which is a valid PNG on its own.
TEST_F(Formats, InvalidAnimatedPngFallsBackToItsDefaultImage) {
  using fixtures::fill;
  auto build = [](int actl_frames, int fctl_before_idat, bool fdat_after) {
    std::string png("\x89PNG\r\n\x1a\n", 8), ihdr, actl;
    fixtures::be32(ihdr, 4);
    fixtures::be32(ihdr, 4);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    fixtures::chunk(png, "IHDR", ihdr);
    fixtures::be32(actl, static_cast<uint32_t>(actl_frames));
    fixtures::be32(actl, 0);
    fixtures::chunk(png, "acTL", actl);
    uint32_t seq = 0;
    auto fctl = [&] {
      std::string d;
      for (uint32_t v : {seq++, 4u, 4u, 0u, 0u}) fixtures::be32(d, v);
      fixtures::be16(d, 1);
      fixtures::be16(d, 10);
      d += std::string("\x00\x00", 2);
      fixtures::chunk(png, "fcTL", d);
    };
    for (int i = 0; i < fctl_before_idat; ++i) fctl();
    fixtures::chunk(png, "IDAT", fixtures::zrows(4, 4, fill(4, 4, 200, 10, 20, 255)));
    fctl();  // a frame control with no frame data after it, unless asked
    if (fdat_after) {
      std::string d;
      fixtures::be32(d, seq++);
      fixtures::chunk(png, "fdAT", d + fixtures::zrows(4, 4, fill(4, 4, 0, 0, 255, 255)));
    }
    fixtures::chunk(png, "IEND", "");
    return png;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"no_frames_declared", build(0, 1, true)},
      {"fctl_without_data", build(1, 0, false)},
      {"repeated_fctl", build(2, 2, true)},
  };
  for (const auto& [name, bytes] : cases) {
    test::write_text(path(std::string(name) + ".png"), bytes);
    for (const char* fmt : {"png", "gif"}) {
      try {
        VImage out = read_all(run(std::string(name) + ".png", fmt));
        EXPECT_EQ(out.height(), 4) << name << " " << fmt;  // one frame
        EXPECT_EQ(out.extract_band(0, VImage::option()->set("n", 3)).getpoint(2, 2),
                  (std::vector<double>{200, 10, 20}))
            << name << " " << fmt;
      } catch (const std::exception& e) {
        ADD_FAILURE() << name << " " << fmt << ": " << e.what();
      }
    }
  }
}

namespace {

// A TIFF written with libtiff: `bits` per sample (12 packs samples across
// bytes), tiled with separate planes when `planar_tiles`.
void write_tiff(const fs::path& p, int w, int h, int bits, bool planar_tiles, const std::vector<int>& rgb) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar_tiles ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  const int max = (1 << bits) - 1;
  if (planar_tiles) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    std::vector<std::uint8_t> tile(16 * 16);
    for (int plane = 0; plane < 3; ++plane) {
      std::fill(tile.begin(), tile.end(), static_cast<std::uint8_t>(rgb[plane]));
      for (int y = 0; y < h; y += 16) {
        for (int x = 0; x < w; x += 16) TIFFWriteTile(t, tile.data(), x, y, 0, static_cast<uint16_t>(plane));
      }
    }
  } else {
    // 12-bit: two samples in three bytes, rows padded to a byte.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<std::uint8_t> row((w * 3 * bits + 7) / 8);
    std::vector<int> samples;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) samples.push_back(rgb[c] * max / 255);
    }
    size_t bit = 0;
    for (int v : samples) {
      for (int b = bits - 1; b >= 0; --b, ++bit) {
        if ((v >> b) & 1) row[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      }
    }
    for (int y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
  }
  TIFFClose(t);
}

// A 4 x 2 YCbCr TIFF subsampled 2 x 2 (which libvips does not read), with the
// given Orientation: its left half grey 60, its right half red.
void write_subsampled_tiff(const fs::path& p, int orientation) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  // Each 2 x 2 unit: four Y, then Cb and Cr.
  std::uint8_t units[12] = {60, 60, 60, 60, 128, 128, 128, 128, 128, 128, 128, 210};
  TIFFWriteRawStrip(t, 0, units, sizeof units);
  TIFFClose(t);
}

// An ICO file holding PNG pictures of the given sizes, in that order.
std::string icon(const std::vector<int>& sizes) {
  std::string head, body;
  fixtures::le16(head, 0);
  fixtures::le16(head, 1);
  fixtures::le16(head, static_cast<uint32_t>(sizes.size()));
  size_t offset = 6 + 16 * sizes.size();
  for (int size : sizes) {
    // Each size its own colour: the one taken shows which it was.
    VImage img = solid(size, size, {static_cast<double>(size), 50, 100, 255});
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".png", &buf, &len);
    head.push_back(static_cast<char>(size >= 256 ? 0 : size));
    head.push_back(static_cast<char>(size >= 256 ? 0 : size));
    head.append(2, '\0');
    fixtures::le16(head, 1);
    fixtures::le16(head, 32);
    fixtures::le32(head, static_cast<uint32_t>(len));
    fixtures::le32(head, static_cast<uint32_t>(offset));
    body.append(static_cast<const char*>(buf), len);
    offset += len;
    g_free(buf);
  }
  return head + body;
}

}  // namespace

// Files the image library reads only in part: an icon shows its largest
// picture, and a TIFF that libvips refuses goes to the next capable loader.
TEST_F(Formats, IconsShowTheirLargestPictureAndRefusedTiffsStillOpen) {
  test::write_text(path("a.ico"), icon({16, 48, 32}));
  VImage out = VImage::new_from_file(run("a.ico", "png").c_str());
  EXPECT_EQ(out.width(), 48);
  EXPECT_EQ(out.getpoint(3, 3)[0], 48);

  write_tiff(path("twelve.tif"), 40, 20, 12, false, {200, 100, 50});
  write_tiff(path("planes.tif"), 40, 20, 8, true, {200, 100, 50});
  for (const char* name : {"twelve.tif", "planes.tif"}) {
    try {
      VImage back = VImage::new_from_file(run(name, "png").c_str());
      EXPECT_EQ(back.width(), 40) << name;
      EXPECT_EQ(back.height(), 20) << name;
      const auto px = back.getpoint(30, 10);
      EXPECT_NEAR(px[0], 200, 1) << name;
      EXPECT_NEAR(px[1], 100, 1) << name;
      EXPECT_NEAR(px[2], 50, 1) << name;
      Image preview = render_preview(path(name).string(), s, nullptr, 900);
      EXPECT_EQ(preview.width(), 40) << name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
  }

  // Subsampled YCbCr (as old-style JPEG TIFFs hold it) is read by libtiff,
  // and its Orientation still applies: stored 4 x 2, shown turned, 2 x 4.
  write_subsampled_tiff(path("ycc.tif"), 6);
  try {
    VImage back = VImage::new_from_file(run("ycc.tif", "png").c_str());
    ASSERT_EQ(back.width(), 2);
    ASSERT_EQ(back.height(), 4);
    EXPECT_EQ(back.getpoint(1, 0), (std::vector<double>{60, 60, 60}));
    const auto red = back.getpoint(0, 3);
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[1], 100);
    EXPECT_NEAR(red[2], 128, 2);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "ycc.tif: " << e.what();
  }

  // One 32-bit float sample without a photometric tag (measurements): the
  // values rounded and clamped to 0..255 as grey.
  {
    TIFF* t = TIFFOpen(path("float.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    float rows[2][3] = {{-1.0f, 0.4f, 100.6f}, {300.0f, 7.0f, std::nanf("")}};
    for (uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(t, rows[y], y, 0);
    TIFFClose(t);
  }
  try {
    VImage back = VImage::new_from_file(run("float.tif", "png").c_str());
    const std::vector<double> want = {0, 0, 101, 255, 7, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(back.getpoint(i % 3, i / 3)[0], want[i]) << "pixel " << i;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "float.tif: " << e.what();
  }
}

// A picture past 2^28 pixels decodes by our own decoders, row by row: a 1-bit
// BMP of 16385 x 16384 whose left half is black and right half white.
TEST_F(Formats, HugeOneBitBmpStreamsThroughThePipeline) {
  const int w = 16385, h = 16384;
  const size_t stride = (static_cast<size_t>(w) + 31) / 32 * 4;
  std::string bmp = fixtures::bmp_header(w, h, 1);
  // The palette (black, white) and the pixel offset after it.
  bmp.replace(10, 4, std::string("\x3e\x00\x00\x00", 4));
  bmp += std::string("\x00\x00\x00\x00\xff\xff\xff\x00", 8);
  std::string row(stride, '\0');
  for (int x = w / 2; x < w; ++x) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
  bmp.reserve(bmp.size() + stride * h);
  for (int y = 0; y < h; ++y) bmp += row;
  test::write_text(path("huge.bmp"), bmp);
  bmp.clear();
  bmp.shrink_to_fit();

  s.set("resize_enabled", true);
  VImage out = VImage::new_from_file(run("huge.bmp", "png").c_str());
  EXPECT_EQ(out.width(), 1200);
  EXPECT_EQ(out.height(), 1200);
  EXPECT_EQ(out.getpoint(100, 600)[0], 0);
  EXPECT_EQ(out.getpoint(1100, 600)[0], 255);
}

// Limits: a file that must hold more than the memory limit, and an
// animation with more frames times canvas than its limit, fail before they
// allocate, with a message that says so; a file that streams is not held
// to the limit.
TEST_F(Formats, MemoryAndAnimationLimits) {
  const Limits before = limits();
  solid(3500, 3500, {10, 20, 30}).pngsave(path("interlaced.png").c_str(), VImage::option()->set("interlace", true));
  solid(3500, 3500, {10, 20, 30}).pngsave(path("plain.png").c_str());
  fixtures::gif(path("anim.gif"), 40, 30, {{1, 10}, {2, 10}, {3, 10}}, 0);
  set_limits({40ull << 20, before.animation_pixels});
  s.set("resize_enabled", true);  // 1200 x 1200
  try {
    run("interlaced.png", "png");  // held whole by its decoder: 3500 x 3500 x 3 x 2
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("needs about 0.1 GB of memory", 0), 0u) << e.what();
  }
  EXPECT_NO_THROW(run("plain.png", "png"));  // streams through
  EXPECT_THROW(load_image_rgba(path("plain.png")), std::runtime_error);  // a watermark is held whole
  s.set("resize_enabled", false);
  EXPECT_THROW(run("plain.png", "png"), std::runtime_error);  // the output is held whole

  set_limits({before.memory, 3000});
  EXPECT_NO_THROW(run("anim.gif", "png"));  // a still output takes the first frame only
  try {
    run("anim.gif", "gif");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("animation too large: 3 frames of 40 x 30", 0), 0u) << e.what();
  }
  set_limits(before);
  EXPECT_NO_THROW(run("anim.gif", "gif"));
  EXPECT_EQ(parse_amount("1.5G"), 1610612736u);
  EXPECT_EQ(parse_amount("800M"), 838860800u);
  EXPECT_EQ(parse_amount("12345"), 12345u);
  EXPECT_EQ(parse_amount("2X"), 0u);
  EXPECT_EQ(parse_amount("-1"), 0u);
}

// A TIFF of many pages is read in one pass; its pages keep their order,
// their colours and their transparency.
TEST_F(Formats, ManyPageTiffIsReadInOnePass) {
  std::vector<VImage> pages;
  for (int i = 0; i < 100; ++i) pages.push_back(solid(4, 3, {static_cast<double>(i * 2), 100, 50, i % 2 ? 255.0 : 128.0}));
  VImage all = VImage::arrayjoin(pages, VImage::option()->set("across", 1));
  all.set("page-height", 3);
  all.tiffsave(path("many.tif").c_str());
  VImage out = read_all(run("many.tif", "webp"));
  ASSERT_EQ(out.get_int("n-pages"), 100);
  for (int i : {0, 1, 57, 99}) {
    const auto px = out.getpoint(2, i * 3 + 1);
    EXPECT_NEAR(px[0], i * 2, 3) << i;
    EXPECT_NEAR(px[3], i % 2 ? 255 : 128, 2) << i;
  }
}

// An animated PNG's canvas is checked against the memory limit before the
// reader makes it.
TEST_F(Formats, AnimatedPngCanvasWithinTheMemoryLimit) {
  using fixtures::fill;
  const Limits before = limits();
  std::vector<fixtures::ApngFrame> frames = {{2000, 2000, 0, 0, 1, 10, 0, 0, fill(2000, 2000, 0, 0, 0, 0)},
                                             {2, 2, 0, 0, 1, 10, 0, 0, fill(2, 2, 255, 0, 0, 255)}};
  test::write_text(path("wide.png"), fixtures::apng(2000, 2000, frames, 0, true));
  set_limits({20ull << 20, before.animation_pixels});
  try {
    run("wide.png", "gif");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("needs about", 0), 0u) << e.what();
  }
  set_limits(before);
  EXPECT_NO_THROW(run("wide.png", "gif"));
}

namespace {

// A DDS file: the header (with a DX10 header when `dxgi` is given), then `data`.
std::string dds(uint32_t w, uint32_t h, uint32_t flags, const std::string& fourcc, uint32_t bits,
                std::array<uint32_t, 4> masks, const std::string& data, uint32_t mips = 1, int dxgi = -1) {
  std::string s = "DDS ";
  fixtures::le32(s, 124);
  fixtures::le32(s, 0x1007 | (mips > 1 ? 0x20000 : 0));
  fixtures::le32(s, h);
  fixtures::le32(s, w);
  fixtures::le32(s, 0);
  fixtures::le32(s, 0);
  fixtures::le32(s, mips);
  s.append(44, '\0');
  fixtures::le32(s, 32);
  fixtures::le32(s, flags);
  s += (fourcc + std::string(4, '\0')).substr(0, 4);
  fixtures::le32(s, bits);
  for (uint32_t m : masks) fixtures::le32(s, m);
  fixtures::le32(s, 0x1000);
  s.append(16, '\0');
  if (dxgi >= 0) {
    fixtures::le32(s, static_cast<uint32_t>(dxgi));
    fixtures::le32(s, 3);
    fixtures::le32(s, 0);
    fixtures::le32(s, 1);
    fixtures::le32(s, 0);
  }
  return s + data;
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

// DDS blocks decode to the values the block formats define.
TEST_F(Formats, DdsBlocksAndLayouts) {
  // BC1, four colours: red, blue, and the two thirds between (index 0, 1, 2, 3).
  const std::string bc1 = bytes({0x00, 0xF8, 0x1F, 0x00, 0xE4, 0, 0, 0});
  // BC1, three colours and transparent (c0 <= c1): index 3 is clear.
  const std::string bc1t = bytes({0x1F, 0x00, 0x00, 0xF8, 0xE4, 0, 0, 0});
  // BC4 unsigned, 8 values: 200, 100, then 6/7 200 + 1/7 100 ...; indices 0, 1, 2, 7.
  const std::string bc4u = bytes({200, 100, 0x88, 0x0E, 0, 0, 0, 0});
  // BC4 signed, 6 values (-128 counts as -127): indices 0, 1, 2, 7.
  const std::string bc4s = bytes({0x80, 0x7F, 0x88, 0x0E, 0, 0, 0, 0});
  const std::string bc5 = bytes({255, 0, 0, 0, 0, 0, 0, 0}) + bytes({0, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::vector<int>> first_row;  // RGBA of pixels 0..3
  };
  const std::array<uint32_t, 4> none{0, 0, 0, 0};
  const std::vector<Case> cases = {
      {"dxt1", dds(4, 4, 4, "DXT1", 0, none, bc1),
       {{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}}},
      {"dxt1_clear", dds(4, 4, 4, "DXT1", 0, none, bc1t),
       {{0, 0, 255, 255}, {255, 0, 0, 255}, {128, 0, 128, 255}, {0, 0, 0, 0}}},
      {"bc1_srgb_dx10", dds(4, 4, 4, "DX10", 0, none, bc1, 1, 72),
       {{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}}},
      {"bc4u", dds(4, 4, 4, "ATI1", 0, none, bc4u),
       {{200, 200, 200, 255}, {100, 100, 100, 255}, {186, 186, 186, 255}, {114, 114, 114, 255}}},
      {"bc4s", dds(4, 4, 4, "BC4S", 0, none, bc4s), {{0, 0, 0, 255}, {255, 255, 255, 255}, {51, 51, 51, 255}, {255, 255, 255, 255}}},
      {"bc5_dx10", dds(4, 4, 4, "DX10", 0, none, bc5, 1, 83),
       {{255, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}}},
      {"luminance_alpha", dds(4, 1, 0x20001, "", 16, {0xff, 0, 0, 0xff00}, bytes({100, 50, 0, 255, 255, 0, 7, 7})),
       {{100, 100, 100, 50}, {0, 0, 0, 255}, {255, 255, 255, 0}, {7, 7, 7, 7}}},
      {"rgb565_masks", dds(4, 1, 0x40, "", 16, {0xF800, 0x07E0, 0x001F, 0}, bytes({0, 0xF8, 0xE0, 0x07, 0x1F, 0, 0xFF, 0xFF})),
       {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}}},
      // Mipmapped: the first level is the picture; the smaller ones follow it.
      {"mipmapped", dds(4, 4, 4, "DXT1", 0, none, bc1 + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), 3),
       {{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}}},
  };
  for (const Case& c : cases) {
    test::write_text(path(std::string(c.name) + ".dds"), c.file);
    try {
      Image img = load_image_rgba(path(std::string(c.name) + ".dds"));
      ASSERT_EQ(img.width(), 4) << c.name;
      const auto px = img.rgba();
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ((std::vector<int>{px[i * 4], px[i * 4 + 1], px[i * 4 + 2], px[i * 4 + 3]}), c.first_row[i])
            << c.name << " pixel " << i;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
  // Cut short fails with a message.
  test::write_text(path("cut.dds"), dds(8, 8, 4, "DXT1", 0, none, bc1));
  EXPECT_THROW(load_image_rgba(path("cut.dds")), std::runtime_error);
  // An unsupported code is named as printable text: itself, or its number.
  for (const auto& [code, shown] : {std::pair<std::string, std::string>{"ATC ", "(ATC )"},
                                    {std::string("\x71\0\0\0", 4), "(0x00000071)"},
                                    {"\xff\xfe\x80\x01", "(0x0180FEFF)"}}) {
    test::write_text(path("odd.dds"), dds(4, 4, 4, code, 0, none, bc1));
    try {
      load_image_rgba(path("odd.dds"));
      ADD_FAILURE() << shown;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "unsupported DDS format " + shown) << e.what();
    }
  }
}

// BC7 and BC6H blocks, random but for their mode bits: one of each mode (and a
// reserved one), with the diagonal pixels (0, 5, 10, 15) two other readers
// give for them. BC6H values are clamped to 0..1.
TEST_F(Formats, DdsBptcBlocks) {
  struct Block {
    const char* hex;
    std::vector<std::array<int, 4>> diagonal;
  };
  const std::vector<Block> bc7 = {
      {"1f5180f383a5dcf31ae239e5999f8e6b", {{140, 158, 204, 255}, {140, 223, 227, 255}, {140, 190, 216, 255}, {140, 158, 204, 255}}},
      {"ca928cd7bbc6c47dc0c596703d009d14", {{90, 218, 211, 255}, {165, 141, 72, 255}, {220, 136, 163, 255}, {72, 237, 245, 255}}},
      {"1c49d1197302d0e4af7dad5035654059", {{33, 33, 107, 255}, {214, 66, 214, 255}, {198, 231, 66, 255}, {36, 22, 156, 255}}},
      {"f8ffed5bce60ffbe83a313b957168e89", {{248, 85, 182, 255}, {98, 234, 167, 255}, {183, 223, 39, 255}, {142, 228, 101, 255}}},
      {"50497524e0a5b4b7934f06d9b55e5d76", {{77, 71, 54, 182}, {79, 71, 94, 123}, {74, 55, 16, 239}, {74, 71, 16, 239}}},
      {"601766e4958d7fde1d6c81cdc0dd99e0", {{159, 54, 195, 81}, {119, 54, 195, 81}, {146, 34, 179, 46}, {119, 54, 195, 81}}},
      {"4065ea8642d86b90edfb7a8384ce0693", {{122, 99, 106, 77}, {118, 97, 120, 72}, {87, 83, 223, 38}, {110, 93, 148, 63}}},
      {"80c421d10cf6b485e3ab1ab79f6d7824", {{49, 49, 164, 112}, {49, 49, 164, 112}, {36, 101, 134, 174}, {142, 125, 28, 142}}},
      {"00e23ad9e21fa0b374ac78b6edf5fcfa", {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
  };
  const std::vector<Block> bc6u = {
      {"88408f66abff4e8ccca580b27acee266", {{255, 3, 75, 255}, {255, 4, 63, 255}, {255, 3, 76, 255}, {255, 4, 60, 255}}},
      {"6d334bd444020826a7e198f575cd85ed", {{1, 0, 255, 255}, {2, 0, 255, 255}, {6, 255, 255, 255}, {6, 255, 255, 255}}},
      {"625ceb3342b17c7782c4d37fce6f8ea9", {{255, 239, 0, 255}, {255, 244, 0, 255}, {255, 240, 0, 255}, {255, 246, 0, 255}}},
      {"e608d44a5175eacf1970b0b7c8f68342", {{0, 1, 255, 255}, {0, 1, 255, 255}, {0, 1, 255, 255}, {0, 1, 255, 255}}},
      {"0a9ccb323f1e9e0bc08bf444abc1a25b", {{0, 255, 123, 255}, {0, 255, 121, 255}, {0, 255, 118, 255}, {0, 255, 123, 255}}},
      {"2e0150aa9593c4edf3dc7db0b8f0228b", {{83, 7, 57, 255}, {0, 10, 117, 255}, {0, 6, 67, 255}, {0, 8, 97, 255}}},
      {"d2c8ea964e816963ce2685ce326003f5", {{2, 255, 5, 255}, {1, 255, 2, 255}, {6, 255, 3, 255}, {1, 255, 2, 255}}},
      {"56ae4d7353e91f7ff277929ece2b2797", {{119, 255, 255, 255}, {221, 255, 255, 255}, {199, 255, 255, 255}, {199, 255, 255, 255}}},
      {"9a346f9f5675993badb5118c660832a5", {{255, 255, 6, 255}, {255, 255, 3, 255}, {255, 255, 7, 255}, {255, 255, 10, 255}}},
      {"fe2c0ba58beed60c73dec1a4307bb6ad", {{255, 15, 4, 255}, {255, 22, 0, 255}, {255, 255, 104, 255}, {255, 255, 3, 255}}},
      {"63456c886ade14624e2f582c43767fff", {{255, 0, 2, 255}, {255, 1, 3, 255}, {255, 0, 2, 255}, {255, 0, 0, 255}}},
      {"c7d06a49772d53847b711e86cb86cb46", {{5, 255, 255, 255}, {7, 255, 255, 255}, {5, 255, 255, 255}, {6, 255, 255, 255}}},
      {"cbd8ab2ef6065ad8285a8faf92ca8937", {{0, 10, 255, 255}, {0, 9, 255, 255}, {0, 9, 255, 255}, {0, 10, 255, 255}}},
      {"af1b81504696d6104aee502942411003", {{1, 255, 2, 255}, {1, 255, 2, 255}, {1, 255, 2, 255}, {1, 255, 2, 255}}},
      {"73dde5e7c6416af7030e183c054f1f18", {{0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}},
  };
  const std::vector<Block> bc6s = {
      {"ac8f93fcefdb5950c7749ba0a7b69d09", {{2, 255, 0, 255}, {2, 255, 0, 255}, {2, 255, 0, 255}, {2, 255, 0, 255}}},
      {"b1544abaf5c4ccea1f4cc46a5195e705", {{23, 2, 0, 255}, {255, 4, 0, 255}, {255, 0, 0, 255}, {255, 15, 0, 255}}},
      {"62a938c6202e8a07a9b7ef8aaf8e65e3", {{9, 0, 0, 255}, {12, 0, 0, 255}, {11, 0, 0, 255}, {9, 0, 0, 255}}},
      {"46dc335f5b75a3758ccf79e5c9ac944f", {{255, 255, 65, 255}, {255, 255, 73, 255}, {255, 255, 73, 255}, {255, 255, 73, 255}}},
      {"2a28a069277ce401f35ad0f4d585b368", {{7, 255, 255, 255}, {7, 255, 255, 255}, {8, 255, 255, 255}, {6, 255, 255, 255}}},
      {"ce09a32c154c5f8bbb4323b6bd19ffe7", {{6, 0, 255, 255}, {7, 0, 255, 255}, {7, 0, 255, 255}, {7, 0, 255, 255}}},
      {"12bc97a9c93029e64a4b8a495b22f963", {{0, 36, 0, 255}, {0, 45, 0, 255}, {0, 56, 0, 255}, {0, 45, 0, 255}}},
      {"963f201bfc537c1bdfd6ba1261439d4d", {{0, 101, 0, 255}, {0, 204, 0, 255}, {0, 11, 0, 255}, {0, 101, 0, 255}}},
      {"9a581511c7f916ce7ec74f43c0a9392b", {{0, 5, 0, 255}, {0, 10, 0, 255}, {0, 3, 0, 255}, {0, 8, 0, 255}}},
      {"3e71be91a8bc206e4454d51e5144d7dd", {{15, 0, 16, 255}, {15, 0, 16, 255}, {0, 0, 4, 255}, {0, 0, 127, 255}}},
      {"4315916ab685ae968f221b0745f06b0b", {{13, 255, 0, 255}, {11, 255, 0, 255}, {11, 255, 0, 255}, {11, 255, 0, 255}}},
      {"67dc10b9b8a5a982ae88c4db4cfb7b9d", {{255, 126, 0, 255}, {255, 38, 0, 255}, {255, 49, 0, 255}, {255, 83, 0, 255}}},
      {"8bfa3607763d356d82db86208336cadc", {{0, 0, 26, 255}, {0, 0, 22, 255}, {0, 0, 23, 255}, {0, 0, 19, 255}}},
      {"4fc6dfb77d228fadd7db535dffa66488", {{3, 0, 0, 255}, {3, 0, 0, 255}, {3, 0, 0, 255}, {3, 0, 0, 255}}},
      {"93b98a30269b8db4fa27ba2421ccd0cc", {{0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}},
  };
  const auto check = [&](const char* name, int dxgi, const std::vector<Block>& blocks) {
    std::string data;
    for (const Block& b : blocks) {
      for (int i = 0; i < 32; i += 2) data.push_back(static_cast<char>(std::stoi(std::string(b.hex + i, 2), nullptr, 16)));
    }
    // One block under the other: a picture 4 wide.
    const auto h = static_cast<uint32_t>(4 * blocks.size());
    test::write_text(path(std::string(name) + ".dds"), dds(4, h, 4, "DX10", 0, {0, 0, 0, 0}, data, 1, dxgi));
    const Image img = load_image_rgba(path(std::string(name) + ".dds"));
    ASSERT_EQ(img.height(), static_cast<int>(h)) << name;
    const auto px = img.rgba();
    for (size_t k = 0; k < blocks.size(); ++k) {
      for (int d = 0; d < 4; ++d) {
        const size_t at = ((k * 4 + d) * 4 + d) * 4;
        const std::array<int, 4> got{px[at], px[at + 1], px[at + 2], px[at + 3]};
        EXPECT_EQ(got, blocks[k].diagonal[d]) << name << " block " << blocks[k].hex << " pixel " << d * 5;
      }
    }
  };
  check("bc7", 98, bc7);
  check("bc7_srgb", 99, bc7);
  check("bc6h_uf16", 95, bc6u);
  check("bc6h_sf16", 96, bc6s);
}
