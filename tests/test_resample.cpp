#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <vector>

#include "app/processing/image_ops.h"
#include "app/processing/processing.h"
#include "app/processing/resample.h"
#include "app/processing/writers/jpeg.h"
#include "image_support.h"

using namespace trellin::processing;

namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  if (x == 0) return 1;
  if (x >= 3) return 0;
  return 3 * std::sin(M_PI * x) * std::sin(M_PI * x / 3) / (M_PI * x * M_PI * x);
}

// One axis of a Lanczos-3 shrink in double precision, edges repeated.
std::vector<double> shrink_axis(const std::vector<double>& in, int w, int h, int n, bool horizontal) {
  const int len = horizontal ? w : h;
  const int ow = horizontal ? n : w, oh = horizontal ? h : n;
  const double r = static_cast<double>(len) / n;
  std::vector<double> out(static_cast<size_t>(ow) * oh * 3);
  for (int i = 0; i < n; ++i) {
    const double c = (i + 0.5) * r - 0.5;
    for (int line = 0; line < (horizontal ? h : w); ++line) {
      for (int b = 0; b < 3; ++b) {
        double acc = 0, total = 0;
        for (int j = static_cast<int>(std::ceil(c - 3 * r)); j <= static_cast<int>(std::floor(c + 3 * r)); ++j) {
          const double k = lanczos3((j - c) / r);
          const int jj = std::clamp(j, 0, len - 1);
          const size_t idx = horizontal ? (static_cast<size_t>(line) * w + jj) * 3 + b
                                        : (static_cast<size_t>(jj) * w + line) * 3 + b;
          acc += k * in[idx];
          total += k;
        }
        const size_t o = horizontal ? (static_cast<size_t>(line) * ow + i) * 3 + b
                                    : (static_cast<size_t>(i) * ow + line) * 3 + b;
        out[o] = acc / total;
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> run_shrinker(const std::vector<std::uint8_t>& rgb, int w, int h, int dw, int dh) {
  RowShrinker s(w, h, dw, dh);
  for (int y = 0; y < h; ++y) s.push(&rgb[static_cast<size_t>(y) * w * 3]);
  // Opaque RGBA out: the colour compared, the alpha checked.
  const std::vector<std::uint8_t> rgba = s.take();
  std::vector<std::uint8_t> colour;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    EXPECT_EQ(rgba[i + 3], 255);
    colour.insert(colour.end(), &rgba[i], &rgba[i + 3]);
  }
  return colour;
}

}  // namespace

// A reader that decodes rows straight into the ring, a few at a time (the
// last batch short), gets the bytes of rows pushed one by one.
TEST(RowShrinker, RowsWrittenIntoTheRingInBatches) {
  const int w = 41, h = 67, dw = 13, dh = 60, batch = 3;
  std::mt19937 rng(11);
  std::vector<std::uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (auto& v : rgb) v = static_cast<std::uint8_t>(rng() & 0xFF);
  RowShrinker one(w, h, dw, dh), batched(w, h, dw, dh, batch);
  for (int y = 0; y < h; ++y) one.push(&rgb[static_cast<size_t>(y) * w * 3]);
  for (int y = 0; y < h; y += batch) {
    const int n = std::min(batch, h - y);
    for (int k = 0; k < n; ++k) {
      std::memcpy(batched.next_row(k), &rgb[static_cast<size_t>(y + k) * w * 3], static_cast<size_t>(w) * 3);
    }
    batched.rows_written(n);
  }
  EXPECT_EQ(batched.take(), one.take());
}

// The streaming shrinker against a plain two-pass Lanczos-3 in double
// precision: never more than one level apart, on noise, at odd factors.
TEST(RowShrinker, MatchesAPlainLanczosShrink) {
  struct Case { int w, h, dw, dh; };
  const Case cases[] = {{37, 23, 11, 7}, {64, 64, 1, 1}, {50, 9, 50, 3}, {9, 40, 4, 40},
                        {300, 200, 97, 61}, {13, 11, 12, 10}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgb(static_cast<size_t>(c.w) * c.h * 3);
    for (auto& v : rgb) v = static_cast<std::uint8_t>(rng() & 0xFF);
    std::vector<double> ref(rgb.begin(), rgb.end());
    ref = shrink_axis(shrink_axis(ref, c.w, c.h, c.dh, false), c.w, c.dh, c.dw, true);
    auto got = run_shrinker(rgb, c.w, c.h, c.dw, c.dh);
    ASSERT_EQ(got.size(), ref.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const int want = static_cast<int>(std::clamp(std::nearbyint(ref[i]), 0.0, 255.0));
      worst = std::max(worst, std::abs(got[i] - want));
    }
    EXPECT_LE(worst, 1) << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh;
  }
}

// The vector forms give the bits of the plain float sums: each output byte is
// the rounded sum, in tap order, of weight times value, down the columns and
// then across, with the shrinker's own taps; odd and even widths, kernels of
// different lengths side by side.
TEST(RowShrinker, GivesTheBitsOfThePlainSums) {
  struct Case { int w, h, dw, dh; };
  const Case cases[] = {{301, 40, 100, 13}, {64, 9, 63, 4}, {1000, 20, 333, 7}, {17, 17, 2, 2}};
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgb(static_cast<size_t>(c.w) * c.h * 3);
    for (auto& v : rgb) v = static_cast<std::uint8_t>(rng() & 0xFF);
    const LanczosTaps th = lanczos_taps(c.w, c.dw), tv = lanczos_taps(c.h, c.dh);
    std::vector<std::uint8_t> want;
    for (int y = 0; y < c.dh; ++y) {
      std::vector<float> down(static_cast<size_t>(c.w) * 3);
      for (size_t k = 0; k < down.size(); ++k) {
        float sum = 0;
        for (int r = 0; r < tv.count[y]; ++r) {
          const float product = tv.weights[static_cast<size_t>(tv.offset[y] + r)] *
                                static_cast<float>(rgb[static_cast<size_t>(tv.first[y] + r) * c.w * 3 + k]);
          sum = r == 0 ? product : sum + product;
        }
        down[k] = sum;
      }
      for (int x = 0; x < c.dw; ++x) {
        for (int b = 0; b < 3; ++b) {
          float sum = 0;
          for (int k = 0; k < th.count[x]; ++k) {
            sum += th.weights[static_cast<size_t>(th.offset[x] + k)] * down[static_cast<size_t>(th.first[x] + k) * 3 + b];
          }
          want.push_back(static_cast<std::uint8_t>(std::nearbyint(std::clamp(sum, 0.0f, 255.0f))));
        }
      }
    }
    EXPECT_EQ(run_shrinker(rgb, c.w, c.h, c.dw, c.dh), want) << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(RowShrinker, KeepsFlatColourAndSameSizeExactly) {
  std::vector<std::uint8_t> flat(40 * 30 * 3);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 77 : i % 3 == 1 ? 0 : 255);
  for (auto v : run_shrinker(flat, 40, 30, 7, 5)) EXPECT_TRUE(v == 77 || v == 0 || v == 255);
  std::mt19937 rng(3);
  std::vector<std::uint8_t> noise(12 * 8 * 3);
  for (auto& v : noise) v = static_cast<std::uint8_t>(rng() & 0xFF);
  EXPECT_EQ(run_shrinker(noise, 12, 8, 12, 8), noise);
  EXPECT_THROW(RowShrinker(10, 10, 11, 5), std::invalid_argument);
}

// A small straight-alpha picture shrunk with its colours weighted by their
// alpha: against the same Lanczos-3 in double precision on premultiplied
// noise, and the colour under full transparency never bleeds into the rest.
TEST(ShrinkRgba, WeighsColoursByAlpha) {
  const int w = 53, h = 17, dw = 20, dh = 6;
  std::mt19937 rng(11);
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (auto& v : px) v = static_cast<std::uint8_t>(rng() & 0xFF);
  std::vector<double> colour, alpha;
  for (size_t i = 0; i < px.size(); i += 4) {
    for (int c = 0; c < 3; ++c) colour.push_back(px[i + c] * (px[i + 3] / 255.0));
    alpha.insert(alpha.end(), 3, px[i + 3]);
  }
  colour = shrink_axis(shrink_axis(colour, w, h, dh, false), w, dh, dw, true);
  alpha = shrink_axis(shrink_axis(alpha, w, h, dh, false), w, dh, dw, true);
  const std::vector<std::uint8_t> got = shrink_rgba(px.data(), w, h, dw, dh);
  ASSERT_EQ(got.size(), static_cast<size_t>(dw) * dh * 4);
  for (size_t i = 0; i < static_cast<size_t>(dw) * dh; ++i) {
    const double a = std::clamp(alpha[i * 3], 0.0, 255.0);
    EXPECT_NEAR(got[i * 4 + 3], a, 1.0) << i;
    if (a < 32) continue;  // the colour of a nearly clear pixel is a division by little
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(got[i * 4 + c], std::clamp(colour[i * 3 + c] * 255.0 / a, 0.0, 255.0), 2.0) << i;
    }
  }

  // Clear red on the left, opaque blue on the right: every pixel that shows
  // anything is blue.
  std::vector<std::uint8_t> halves(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &halves[(static_cast<size_t>(y) * w + x) * 4];
      const bool left = x < w / 2;
      p[0] = left ? 255 : 0;
      p[2] = left ? 0 : 255;
      p[3] = left ? 0 : 255;
    }
  }
  const std::vector<std::uint8_t> blue = shrink_rgba(halves.data(), w, h, dw, dh);
  for (size_t i = 0; i < blue.size(); i += 4) {
    if (blue[i + 3] == 0) continue;
    EXPECT_EQ(blue[i], 0) << i / 4;
    EXPECT_EQ(blue[i + 2], 255) << i / 4;
  }
  EXPECT_THROW(shrink_rgba(px.data(), w, h, w + 1, h), std::invalid_argument);
}

// The flattening used before JPEG output agrees with the one of the preview
// and BMP output for every colour and alpha.
TEST(FlattenOnWhite, AgreesWithTheImagePathEverywhere) {
  std::vector<std::uint8_t> rgba(256 * 256 * 4);
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      std::uint8_t* p = &rgba[(static_cast<size_t>(a) * 256 + c) * 4];
      p[0] = static_cast<std::uint8_t>(c);
      p[1] = static_cast<std::uint8_t>(255 - c);
      p[2] = static_cast<std::uint8_t>(c / 2);
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
  setup();
  Image img = Image::from_rgba(256, 256, rgba.data());
  std::vector<std::uint8_t> expected = flatten_white(img).rgba();
  std::vector<std::uint8_t> got = flatten_on_white(rgba.data(), 256 * 256);
  ASSERT_EQ(got.size() / 3, expected.size() / 4);
  for (size_t i = 0; i < 256 * 256; ++i) {
    for (int b = 0; b < 3; ++b) ASSERT_EQ(got[i * 3 + b], expected[i * 4 + b]) << i;
  }
}
