// Colour profiles: a tagged source comes out in sRGB, as lcms2 converts it;
// untagged and sRGB sources keep their numbers exactly.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <filesystem>
#include <functional>

#include "app/processing/processing.h"
#include "fixtures.h"
#include "image_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace trellin::processing;
using trellin::config::default_preset;
using trellin::config::Preset;
using vips::VImage;

namespace {

std::string profile_bytes(cmsHPROFILE p) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::string out(size, '\0');
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}

std::string builtin_profile(const char* name) {
  VipsBlob* blob = VImage::profile_load(name);
  size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string out(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

cmsToneCurve* gamma_curve(double g) { return cmsBuildGamma(nullptr, g); }

std::string adobe_rgb() {
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* c = gamma_curve(563.0 / 256.0);
  cmsToneCurve* curves[3] = {c, c, c};
  std::string out = profile_bytes(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(c);
  return out;
}

std::string linear_grey() {
  cmsToneCurve* c = gamma_curve(1.0);
  std::string out = profile_bytes(cmsCreateGrayProfile(cmsD50_xyY(), c));
  cmsFreeToneCurve(c);
  return out;
}

// Eight patches of 24 x 24 in a 4 x 2 grid: each band takes its numbers from `values`.
constexpr int PATCH = 24;
VImage patches(const std::vector<std::vector<double>>& values, VipsBandFormat format, VipsInterpretation interp) {
  const int bands = static_cast<int>(values[0].size());
  VImage img = VImage::black(4 * PATCH, 2 * PATCH, VImage::option()->set("bands", bands)).cast(format).copy_memory();
  for (size_t i = 0; i < values.size(); ++i) {
    img.draw_rect(values[i], static_cast<int>(i % 4) * PATCH, static_cast<int>(i / 4) * PATCH, PATCH, PATCH,
                        VImage::option()->set("fill", true));
  }
  return img.copy(VImage::option()->set("interpretation", interp));
}

const std::vector<std::vector<double>> RGB = {{60, 160, 90},  {200, 30, 40},  {20, 90, 220},  {240, 240, 240},
                                              {10, 10, 10},   {128, 128, 128}, {255, 200, 0}, {0, 255, 255}};

VImage tagged(VImage img, const std::string& icc) {
  img = img.copy();
  if (!icc.empty()) vips_image_set_blob_copy(img.get_image(), "icc-profile-data", icc.data(), icc.size());
  return img;
}

// The centre of each patch of an image of the grid's proportions.
std::vector<std::vector<double>> centres(const VImage& img) {
  std::vector<std::vector<double>> out;
  const double cell = img.width() / 4.0;
  for (int i = 0; i < 8; ++i) {
    out.push_back(img.getpoint(static_cast<int>((i % 4 + 0.5) * cell), static_cast<int>((i / 4 + 0.5) * cell)));
  }
  return out;
}

// lcms2's own conversion of the numbers the file holds, to 8-bit sRGB.
std::vector<std::vector<double>> lcms_srgb(const std::string& icc, const std::vector<std::vector<double>>& numbers,
                                           cmsUInt32Number format) {
  cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(in, format, out, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  std::vector<std::vector<double>> result;
  for (const auto& n : numbers) {
    std::uint16_t w[4] = {};
    std::uint8_t b[4] = {};
    for (size_t k = 0; k < n.size(); ++k) {
      w[k] = static_cast<std::uint16_t>(n[k]);
      b[k] = static_cast<std::uint8_t>(n[k]);
    }
    std::uint8_t rgb[3];
    cmsDoTransform(t, T_BYTES(format) == 2 ? static_cast<void*>(w) : static_cast<void*>(b), rgb, 1);
    result.push_back({double(rgb[0]), double(rgb[1]), double(rgb[2])});
  }
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  return result;
}

double largest_difference(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(a[i][k] - b[i][k]));
  }
  return worst;
}

class ColourProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setup();
    s = default_preset("t");
    s.set("resize_enabled", false);
    s.set("out_format", "png");
  }
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  VImage run(const std::string& src) {
    const std::string out = path("out.png");
    process_file(src, out, s, nullptr);
    return VImage::new_from_file(out.c_str(), VImage::option()->set("access", VIPS_ACCESS_RANDOM)).copy_memory();
  }
  test::TempDir dir;
  Preset s;
};

}  // namespace

// Each kind of tagged source through each path: the fast JPEG reader (a
// shrink), the general path, 16-bit, CMYK and grey sources. The output's
// patches are lcms2's conversion of the numbers the file holds.
TEST_F(ColourProfiles, TaggedSourcesAreConvertedToSrgb) {
  const std::string p3 = builtin_profile("p3"), adobe = adobe_rgb(), cmyk = builtin_profile("cmyk");
  const std::vector<std::vector<double>> CMYK = {{0, 100, 200, 0}, {200, 0, 50, 10}, {50, 50, 0, 0},
                                                 {0, 0, 0, 0},     {0, 0, 0, 255},   {30, 60, 90, 120},
                                                 {255, 0, 0, 0},   {0, 200, 255, 20}};
  const std::vector<std::vector<double>> GREY = {{0}, {30}, {64}, {100}, {128}, {180}, {220}, {255}};
  std::vector<std::vector<double>> RGB16;
  for (const auto& v : RGB) RGB16.push_back({v[0] * 257, v[1] * 200 + 30, v[2] * 257});

  const auto jpeg = [](const VImage& img, const std::string& p) {
    img.jpegsave(p.c_str(), VImage::option()->set("Q", 100)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
  };
  const auto png = [](const VImage& img, const std::string& p) { img.pngsave(p.c_str()); };
  struct Case {
    const char* name;
    std::string icc;
    VImage image;
    std::function<void(const VImage&, const std::string&)> save;
    cmsUInt32Number lcms_format;
    int resize_to;  // long side; 0: no resize
  };
  const Case cases[] = {
      {"p3_jpeg_shrunk", p3, patches(RGB, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), jpeg, TYPE_RGB_8, 48},
      {"p3_jpeg_whole", p3, patches(RGB, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), jpeg, TYPE_RGB_8, 0},
      {"adobe_png_rgba", adobe, patches(RGB, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB).bandjoin_const({255}), png,
       TYPE_RGB_8, 0},
      {"adobe_png_enlarged", adobe, patches(RGB, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), png, TYPE_RGB_8, 192},
      {"p3_png_16bit", p3, patches(RGB16, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16), png, TYPE_RGB_16, 0},
      {"cmyk_jpeg", cmyk, patches(CMYK, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK), jpeg, TYPE_CMYK_8, 0},
      {"grey_png", linear_grey(), patches(GREY, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_B_W), png, TYPE_GRAY_8, 0},
  };
  for (const Case& c : cases) {
    const std::string src = path(std::string(c.name) + ".img");
    c.save(tagged(c.image, c.icc), src);
    // The numbers as stored (JPEG may move them a little); the profile ignored.
    std::vector<std::vector<double>> stored = centres(VImage::new_from_file(src.c_str()).copy_memory());
    for (auto& v : stored) v.resize(c.image.bands());
    const auto expected = lcms_srgb(c.icc, stored, c.lcms_format);
    s.set("resize_enabled", c.resize_to > 0);
    s.set("resize_mode", "long");
    s.set("resize_px", c.resize_to);
    s.set("shrink_only", false);
    const VImage out = run(src);
    if (c.resize_to) EXPECT_EQ(std::max(out.width(), out.height()), c.resize_to) << c.name;
    EXPECT_LE(largest_difference(centres(out), expected), 2.0) << c.name;
  }
}

// What the window shows is what the file holds: the preview and the watermark
// image are converted the same way.
TEST_F(ColourProfiles, PreviewAndWatermarkAreConvertedToo) {
  const std::string p3 = builtin_profile("p3");
  VImage src = patches(RGB, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB);
  tagged(src, p3).pngsave(path("p3.png").c_str());
  const auto expected = lcms_srgb(p3, RGB, TYPE_RGB_8);
  // Display P3 numbers read as sRGB are visibly off: the conversion matters.
  EXPECT_GE(largest_difference(RGB, expected), 10.0);

  Image preview = render_preview(path("p3.png"), s, nullptr, 900);
  std::vector<std::uint8_t> px = preview.rgba();
  VImage shown = VImage::new_from_memory(px.data(), px.size(), preview.width(), preview.height(), 4, VIPS_FORMAT_UCHAR);
  EXPECT_LE(largest_difference(centres(shown), expected), 2.0);

  Image wm = load_image_rgba(path("p3.png"));
  px = wm.rgba();
  VImage wm_px = VImage::new_from_memory(px.data(), px.size(), wm.width(), wm.height(), 4, VIPS_FORMAT_UCHAR);
  EXPECT_LE(largest_difference(centres(wm_px), expected), 2.0);
}

// Every frame of an animation is converted: an animated WebP with its ICCP
// chunk, and an animated PNG with an iCCP chunk (read by our own decoder).
TEST_F(ColourProfiles, AnimationFramesAreConverted) {
  const std::string p3 = builtin_profile("p3");
  const auto expected = lcms_srgb(p3, RGB, TYPE_RGB_8);
  s.set("out_format", "webp");
  VImage frame = patches(RGB, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB).bandjoin_const({255});
  // The second frame differs by a dot in a corner (encoders merge equal frames).
  VImage second = frame.copy_memory();
  second.draw_rect({255, 0, 255, 255}, 0, 0, 2, 2, VImage::option()->set("fill", true));
  VImage two = tagged(VImage::arrayjoin({frame, second}, VImage::option()->set("across", 1)), p3);
  two.set("page-height", frame.height());
  two.set("delay", std::vector<int>{100, 100});
  two.webpsave(path("anim.webp").c_str(), VImage::option()->set("lossless", true));

  // The APNG fixture with an iCCP chunk put in after IHDR.
  const auto bytes = [](const VImage& img) {
    size_t size = 0;
    void* mem = img.write_to_memory(&size);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
    g_free(mem);
    return out;
  };
  const std::vector<std::uint8_t> rgba = bytes(frame), rgba2 = bytes(second);
  std::vector<fixtures::ApngFrame> frames = {
      {frame.width(), frame.height(), 0, 0, 1, 10, 0, 0, rgba},
      {frame.width(), frame.height(), 0, 0, 1, 10, 0, 0, rgba2}};
  std::string apng = fixtures::apng(frame.width(), frame.height(), frames, 0, true);
  std::string iccp = std::string("P3", 2) + std::string(2, '\0') + fixtures::zlib(p3);
  std::string chunk;
  fixtures::chunk(chunk, "iCCP", iccp);
  apng.insert(8 + 25, chunk);
  test::write_text(path("anim.png"), apng);

  for (const char* name : {"anim.webp", "anim.png"}) {
    SCOPED_TRACE(name);
    process_file(path(name), path("out.webp"), s, nullptr);
    VImage all = VImage::new_from_file(path("out.webp").c_str(), VImage::option()->set("n", -1)).copy_memory();
    ASSERT_EQ(all.get_int("n-pages"), 2) << name;
    for (int page = 0; page < 2; ++page) {
      VImage f = all.crop(0, page * frame.height(), frame.width(), frame.height());
      // Lossy WebP moves flat colours by a level or two.
      EXPECT_LE(largest_difference(centres(f), expected), 4.0) << name << " frame " << page;
    }
  }
}

// Untagged and sRGB sources keep their numbers exactly; so does a source whose
// profile is damaged or of another colour space (it is ignored).
TEST_F(ColourProfiles, UntaggedSrgbAndUnusableProfilesKeepTheNumbers) {
  std::string p3 = builtin_profile("p3");
  std::string damaged = p3;
  for (size_t i = 128; i < 140 && i < damaged.size(); ++i) damaged[i] = '\xff';  // the tag table
  const struct {
    const char* name;
    std::string icc;
  } cases[] = {
      {"untagged", ""},
      {"lcms_srgb", profile_bytes(cmsCreate_sRGBProfile())},
      {"libvips_srgb", builtin_profile("srgb")},
      {"damaged", damaged},
      {"truncated", p3.substr(0, 300)},
      {"grey_profile_on_rgb", linear_grey()},
      {"cmyk_profile_on_rgb", builtin_profile("cmyk")},
  };
  for (const auto& c : cases) {
    const std::string src = path(std::string(c.name) + ".png");
    tagged(patches(RGB, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), c.icc).pngsave(src.c_str());
    EXPECT_EQ(largest_difference(centres(run(src)), RGB), 0.0) << c.name;
  }
}
