// The frame with its strip of text, and the camera's data as template
// variables.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <filesystem>
#include <map>

#include "app/config/preset.h"
#include "app/processing/camera.h"
#include "app/processing/metadata.h"
#include "app/processing/processing.h"
#include "fixtures.h"
#include "image_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace trellin::processing;
using trellin::config::default_preset;
using trellin::config::Field;
using trellin::config::Preset;
using test::reread;
using test::solid;

namespace {

class Framed : public ::testing::Test {
 protected:
  void SetUp() override {
    setup();
    s = default_preset("f");
    s.set(Field::frame_enabled, true);
    s.set(Field::resize_px, 400);
  }
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  // A JPEG of w x h with the camera's data in its EXIF (exiv2 writes it).
  void photo_with_exif(const std::string& name, int w, int h) const {
    solid(w, h, {60, 90, 120}).jpegsave(path(name).c_str());
    auto image = Exiv2::ImageFactory::open(path(name));
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    exif["Exif.Image.Make"] = "Maker";
    exif["Exif.Image.Model"] = "Model X";
    exif["Exif.Photo.LensModel"] = "Lens 35";
    exif["Exif.Photo.FocalLength"] = Exiv2::URational(35, 1);
    exif["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
    exif["Exif.Photo.ISOSpeedRatings"] = static_cast<uint16_t>(400);
    image->writeMetadata();
  }
  // The strip of an output file: its rows from strip_y down, as RGB bytes.
  std::vector<std::uint8_t> strip_of(const std::string& file, int strip_y) const {
    vips::VImage img = reread(file).extract_band(0, vips::VImage::option()->set("n", 3));
    img = img.crop(0, strip_y, img.width(), img.height() - strip_y).copy_memory();
    size_t size = 0;
    auto* px = static_cast<std::uint8_t*>(img.write_to_memory(&size));
    std::vector<std::uint8_t> out(px, px + size);
    g_free(px);
    return out;
  }
  test::TempDir dir;
  Preset s;
};

bool all_of_colour(const std::vector<std::uint8_t>& rgb, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (size_t i = 0; i + 3 <= rgb.size(); i += 3) {
    if (rgb[i] != r || rgb[i + 1] != g || rgb[i + 2] != b) return false;
  }
  return true;
}

}  // namespace

// The camera's numbers as the texts say them; nothing for what is not there.
TEST(CameraTexts, NumbersAsTheTextsSayThem) {
  const struct {
    std::string got, want;
  } cases[] = {
      {focal_text(35), "35 mm"},        {focal_text(4.25), "4.3 mm"},   {focal_text(0), ""},
      {aperture_text(2.8), "f/2.8"},    {aperture_text(8), "f/8"},      {aperture_text(-1), ""},
      {shutter_text(1.0 / 250), "1/250 s"}, {shutter_text(0.5), "1/2 s"}, {shutter_text(2), "2 s"},
      {shutter_text(1.5), "1.5 s"},     {shutter_text(0), ""},          {iso_text(400), "ISO 400"},
      {iso_text(0), ""},                {focal_text(std::nan("")), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Variables that come out empty leave no doubled or trailing spaces.
TEST(CameraTexts, EmptyVariablesLeaveNoSpaces) {
  const std::string tpl(trellin::config::DEFAULT_FRAME_TEXT);
  auto with = [&](CameraData d) {
    const std::map<std::string_view, std::string> values = {{"make", d.make},         {"model", d.model},
                                                            {"lens", d.lens},         {"focal", d.focal},
                                                            {"aperture", d.aperture}, {"shutter", d.shutter},
                                                            {"iso", d.iso}};
    return expand_tidy(tpl, [&](std::string_view name) -> std::optional<std::string> {
      const auto it = values.find(name);
      return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  };
  const struct {
    CameraData data;
    std::string want;
  } cases[] = {
      {{"M", "X", "L", "35 mm", "f/2.8", "1/250 s", "ISO 400"}, "X  35 mm  f/2.8  1/250 s  ISO 400"},
      {{}, ""},
      {{"", "", "", "35 mm", "f/2.8", "", ""}, "35 mm  f/2.8"},
      {{"", "X", "", "", "f/2.8", "", "ISO 100"}, "X  f/2.8  ISO 100"},
      {{"", "X", "", "", "", "", ""}, "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.data), c.want);
  // Unknown names stay as typed; braces and other spaces are kept.
  EXPECT_EQ(expand_tidy(" a {nope} {{x}} ", [](std::string_view) { return std::nullopt; }), "a {nope} {x}");
}

// The camera's data read from a photo's EXIF; exiftool reads the same values.
TEST_F(Framed, CameraDataIsReadFromExif) {
  photo_with_exif("p.jpg", 40, 30);
  const CameraData d = camera_data(path("p.jpg"));
  EXPECT_EQ(d.make, "Maker");
  EXPECT_EQ(d.model, "Model X");
  EXPECT_EQ(d.lens, "Lens 35");
  EXPECT_EQ(d.focal, "35 mm");
  EXPECT_EQ(d.aperture, "f/2.8");
  EXPECT_EQ(d.shutter, "1/250 s");
  EXPECT_EQ(d.iso, "ISO 400");
  const std::string cmd = "exiftool -s3 -Model -FocalLength -FNumber -ExposureTime -ISO '" + path("p.jpg") + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) said += buf;
  ::pclose(pipe);
  EXPECT_EQ(said, "Model X\n35.0 mm\n2.8\n1/250\n400\n");
  solid(40, 30, {1, 2, 3}).pngsave(path("plain.png").c_str());
  const CameraData none = camera_data(path("plain.png"));
  EXPECT_EQ(none.model + none.focal + none.iso, "");
}

// Output sizes in both modes: "inside" keeps the resized size to the pixel,
// "outside" adds the borders (2 % sides and top, 8 % strip of the shorter
// side); with resize off "inside" keeps the source's size. The file written
// has the size output_size says.
TEST_F(Framed, OutputSizesInBothModes) {
  const struct {
    int w, h;
    bool resize;
    const char* mode;
    int out_w, out_h;
  } cases[] = {
      {800, 600, true, "inside", 400, 300},  {800, 600, true, "outside", 412, 330},
      {600, 800, true, "inside", 300, 400},  {600, 800, true, "outside", 312, 330 + 100},
      {500, 500, true, "inside", 400, 400},  {500, 500, true, "outside", 416, 440},
      {250, 150, false, "inside", 250, 150}, {250, 150, false, "outside", 256, 165},
  };
  for (const auto& c : cases) {
    solid(c.w, c.h, {10, 200, 30}).pngsave(path("in.png").c_str());
    s.set(Field::frame_mode, c.mode);
    s.set(Field::resize_enabled, c.resize);
    const auto size = output_size(path("in.png"), s);
    EXPECT_EQ(size, std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h << " " << c.mode;
    process_file(path("in.png"), path("out.png"), s, load_marks(s, [](const Preset&, int) { return std::nullopt; }));
    const vips::VImage out = reread(path("out.png"));
    EXPECT_EQ(std::make_pair(out.width(), out.height()), size) << c.w << "x" << c.h << " " << c.mode;
  }
}

// Every frame of an animation is framed, in either mode: "outside" around
// the picture, "inside" within the animation's own size (resize off).
TEST_F(Framed, EveryFrameOfAnAnimation) {
  fixtures::gif(path("anim.gif"), 100, 50, {{1, 10}, {2, 10}, {3, 10}}, 0);
  s.set(Field::resize_enabled, false);
  s.set(Field::out_format, "gif");
  s.set(Field::frame_color, "#000000");
  const struct {
    const char* mode;
    int w, h;  // a page's size: 1 px sides and top, a 4 px strip, of the shorter side 50
  } cases[] = {{"outside", 102, 50 + 1 + 4}, {"inside", 100, 50}};
  for (const auto& c : cases) {
    s.set(Field::frame_mode, c.mode);
    process_file(path("anim.gif"), path("out.gif"), s, load_marks(s, [](const Preset&, int) { return std::nullopt; }));
    const vips::VImage all = vips::VImage::new_from_file(path("out.gif").c_str(), vips::VImage::option()->set("n", -1));
    ASSERT_EQ(all.get_int("n-pages"), 3) << c.mode;
    const int page_h = all.get_int("page-height");
    EXPECT_EQ(all.width(), c.w) << c.mode;
    EXPECT_EQ(page_h, c.h) << c.mode;
    for (int p = 0; p < 3; ++p) {
      const vips::VImage page = all.crop(0, p * page_h, all.width(), page_h);
      EXPECT_EQ(page.getpoint(0, 0)[0], 0) << c.mode << p;  // the border
      EXPECT_GT(page.getpoint(50, 25)[0] + page.getpoint(50, 25)[1] + page.getpoint(50, 25)[2], 100)
          << c.mode << p;  // the picture
    }
  }
}

// The strip holds the camera's data of a photo with EXIF; of one without,
// the default text leaves the strip plain, and a text around empty variables
// is drawn as the text alone.
TEST_F(Framed, TheStripSaysWhatThePhotoSays) {
  s.set(Field::frame_mode, "outside");
  s.set(Field::out_format, "png");
  auto run = [&](const std::string& src, const std::string& dst) {
    process_file(src, dst, s, load_marks(s, [](const Preset&, int) { return std::nullopt; }));
  };
  photo_with_exif("exif.jpg", 800, 600);
  solid(800, 600, {60, 90, 120}).pngsave(path("plain.png").c_str());
  const int strip_y = 300 + 6;  // the top border and the picture
  run(path("exif.jpg"), path("exif_out.png"));
  run(path("plain.png"), path("plain_out.png"));
  EXPECT_FALSE(all_of_colour(strip_of(path("exif_out.png"), strip_y), 255, 255, 255));
  EXPECT_TRUE(all_of_colour(strip_of(path("plain_out.png"), strip_y), 255, 255, 255));

  s.set(Field::frame_text, "{model}  {focal}  Hello  {iso}");
  run(path("plain.png"), path("around.png"));
  s.set(Field::frame_text, "Hello");
  run(path("plain.png"), path("hello.png"));
  EXPECT_EQ(strip_of(path("around.png"), strip_y), strip_of(path("hello.png"), strip_y));
  EXPECT_FALSE(all_of_colour(strip_of(path("hello.png"), strip_y), 255, 255, 255));
}

// Marks are placed on the whole framed output: a mark anchored bottom-left
// with no margins sits in the strip.
TEST_F(Framed, MarksArePlacedOnTheFramedOutput) {
  solid(800, 600, {60, 90, 120}).pngsave(path("in.png").c_str());
  solid(20, 10, {255, 0, 0, 255}).pngsave(path("red.png").c_str());
  s.set(Field::frame_mode, "outside");
  s.set(Field::frame_text, "");
  s.set(Field::wm_anchor, "bl");
  s.set(Field::wm_margin_x, 0.0);
  s.set(Field::wm_margin_y, 0.0);
  s.set(Field::wm_size_pct, 5.0);
  const Image red = load_image_rgba(path("red.png"));
  process_file(path("in.png"), path("out.png"), s, &red);
  const vips::VImage out = reread(path("out.png"));
  EXPECT_EQ(out.getpoint(2, out.height() - 2), (std::vector<double>{255, 0, 0}));
}

// Only the frame's strip closes up around empty variables: a text mark is
// filled in as it always was, its spaces kept, so that a stored preset
// draws the same pixels as before.
TEST_F(Framed, OnlyTheStripClosesUpAroundEmptyVariables) {
  solid(800, 600, {60, 90, 120}).pngsave(path("plain.png").c_str());
  s.set(Field::frame_mode, "outside");
  s.set(Field::out_format, "png");
  s.set(Field::wm_kind, "text");
  s.set(Field::wm_anchor, "tl");
  s.set(Field::wm_text_color, "#FF0000");
  auto output = [&](Field field, const std::string& text, const std::string& name) {
    Preset p = s;
    p.set(Field::frame_text, "");
    p.set(Field::wm_text, "");
    p.set(field, text);
    process_file(path("plain.png"), path(name), p, load_marks(p, [](const Preset&, int) { return std::nullopt; }));
    return strip_of(path(name), 0);
  };
  const struct {
    Field field;
    const char* as_drawn;  // the same text without variables
    const char* not_drawn;
  } cases[] = {
      {Field::wm_text, "A  B", "A B"},
      {Field::frame_text, "A B", "A  B"},
  };
  for (const auto& c : cases) {
    const std::string key(trellin::config::key_of(c.field));
    const auto filled = output(c.field, "A {model} B", key + "_filled.png");
    EXPECT_EQ(filled, output(c.field, c.as_drawn, key + "_drawn.png")) << key;
    EXPECT_NE(filled, output(c.field, c.not_drawn, key + "_other.png")) << key;
  }
}
