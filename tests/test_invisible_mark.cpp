// The invisible mark: its error-correcting code and checksum on their own, the
// codes and keys it accepts, and the mark read back from generated pictures
// after the attacks it must survive.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "app/processing/invisible_mark.h"
#include "image_support.h"

namespace mark = trellin::processing::mark;

namespace {

// The text has to stay a valid key: it is parsed before main runs, and an empty result would be
// dereferenced.
const mark::Key kKey = *mark::parse_key("00112233445566778899aabbccddeeff");

// Copies the samples, bands interleaved, row after row without gaps. The bytes are taken as they
// are, so the picture must be 8-bit.
std::vector<std::uint8_t> pixels_of(const vips::VImage& img) {
  std::size_t size = 0;
  void* mem = img.write_to_memory(&size);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
  // write_to_memory hands its buffer over to the caller, to be released with g_free.
  g_free(mem);
  return out;
}

// A picture that owns a copy of `px`.
vips::VImage image_of(const std::vector<std::uint8_t>& px, int w, int h, int bands) {
  // The new image takes over this buffer and later frees it with g_free, so it has to come from
  // g_malloc and must not be freed here.
  void* copy = g_malloc(px.size());
  std::copy(px.begin(), px.end(), static_cast<std::uint8_t*>(copy));
  return vips::VImage::new_from_memory_steal(copy, px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
}

// Detection works on brightness alone, one byte per pixel, so the picture is first reduced to that
// plane. It is told neither the scale nor the offset of the mark.
mark::Detection detect_in(const vips::VImage& img, const mark::Key& key) {
  const std::vector<std::uint8_t> px = pixels_of(img);
  const auto luma = mark::luminance(px.data(), img.width(), img.height(), img.bands());
  return mark::detect(luma.data(), img.width(), img.height(), key);
}

// The seed of the texture is fixed, so the same code and size give the same picture on each run.
vips::VImage marked_picture(const std::string& code, int w = 1200, int h = 800) {
  const vips::VImage plain = test::textured(w, h, 7);
  std::vector<std::uint8_t> px = pixels_of(plain);
  mark::embed(px.data(), w, h, 3, code, kKey, mark::kDefaultStrength);
  return image_of(px, w, h, 3);
}

vips::VImage reencode(const vips::VImage& img, const char* suffix) {
  void* buf = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(suffix, &buf, &size);
  // Loading is lazy and reads from the buffer, so the pixels have to be copied to memory before
  // the buffer is freed.
  vips::VImage out = vips::VImage::new_from_buffer(buf, size, "").copy_memory();
  g_free(buf);
  return out;
}

}  // namespace

TEST(InvisibleMarkCode, EveryPatternOfFewerThanHalfTheFreeDistanceFlipsIsCorrected) {
  const auto message = mark::message_bits("AN00042");
  const auto coded = mark::encode_bits(message);
  ASSERT_EQ(static_cast<int>(coded.size()), mark::coded_length(static_cast<int>(message.size())));
  std::mt19937 rng(1);
  // Two coded messages differ in at least the free distance of bits, so with fewer than half of
  // that flipped the sent one is still the nearest. A distance of 10, for example, would allow 4
  // flips.
  const int correctable = (mark::kFreeDistance - 1) / 2;
  for (int flips = 0; flips <= correctable; ++flips) {
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<float> soft(coded.size());
      // The decoder takes soft values: the sign tells the bit, and 1.0 is the same confidence for
      // each.
      for (std::size_t i = 0; i < coded.size(); ++i) soft[i] = coded[i] ? 1.0f : -1.0f;
      // Random positions, and in some trials a burst: the hardest patterns are close together.
      const int start = static_cast<int>(rng() % (coded.size() - flips));
      std::vector<int> where;
      // Odd trials flip a run of neighbours, even ones scattered positions. The start is drawn
      // below size minus flips, so the run cannot pass the end.
      for (int f = 0; f < flips; ++f) where.push_back(trial % 2 ? start + f : static_cast<int>(rng() % coded.size()));
      // The value is set, not toggled, so a position drawn twice counts as one flip and the limit
      // is never exceeded.
      for (int i : where) soft[i] = coded[i] ? -1.0f : 1.0f;
      const auto decoded = mark::decode_bits(soft, static_cast<int>(message.size()));
      ASSERT_EQ(decoded, message) << flips << " flips, trial " << trial;
      ASSERT_EQ(mark::code_of_message(decoded), "AN00042");
    }
  }
}

TEST(InvisibleMarkCode, TooManyFlipsAreRefusedNeverMisread) {
  const auto message = mark::message_bits("X-7 Q");
  const auto coded = mark::encode_bits(message);
  std::mt19937 rng(2);
  int refused = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<float> soft(coded.size());
    for (std::size_t i = 0; i < coded.size(); ++i) {
      // A third to a half of the bits flipped: far past what the code corrects.
      const bool flip = rng() % 100 < 33 + trial % 18;
      // Without a flip the sign follows the coded bit, with one it is reversed. The comparison
      // with a bool needs coded bits that are exactly 0 or 1.
      soft[i] = (coded[i] != flip) ? 1.0f : -1.0f;
    }
    const auto code = mark::code_of_message(mark::decode_bits(soft, static_cast<int>(message.size())));
    // The decoder returns some message whatever it is given, so it is the checksum that has to
    // refuse the wrong ones. One wrong code that passes fails the test.
    if (!code) ++refused;
    else ASSERT_EQ(*code, "X-7 Q") << "trial " << trial;
  }
  EXPECT_GT(refused, 1900);
}

TEST(InvisibleMarkCode, CodesRoundTripAndBadOnesAreNamed) {
  // Spaces count as characters of the code: the leading one in " LEAD" must survive the round
  // trip.
  for (const std::string code : {"A", "AN00042", "ZZZZZZZZ", "- 0-9 -", " LEAD", "00000000"}) {
    EXPECT_EQ(mark::code_problem(code), "") << code;
    EXPECT_EQ(mark::code_of_message(mark::message_bits(code)), code) << code;
  }
  // The last entry is five bytes of UTF-8, so it is refused for its characters and not for its
  // length.
  const struct {
    std::string code, reason;
  } refused[] = {{"", "empty"},
                 {"ABCDEFGHI", "longer than 8"},
                 {"abc", "other than A-Z"},
                 {"A_B", "other than A-Z"},
                 {"\xc3\x89T\xc3\x89", "other than A-Z"}};
  for (const auto& r : refused) EXPECT_NE(mark::code_problem(r.code).find(r.reason), std::string::npos) << r.code;
  // Any one bit of the message changed: the checksum refuses it.
  const auto message = mark::message_bits("AN00042");
  // The loop runs over the whole message, so damage to the checksum's own bits is covered too.
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto changed = message;
    changed[i] ^= 1;
    EXPECT_EQ(mark::code_of_message(changed), std::nullopt) << i;
  }
}

TEST(InvisibleMarkCode, KeysAreThirtyTwoHexDigits) {
  EXPECT_EQ(mark::key_hex(kKey), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(mark::parse_key("00112233445566778899AABBCCDDEEFF"), kKey);
  // In turn: empty, too short, one digit too many, a letter that is no hex digit, and 32
  // characters of which the last is a space.
  for (const char* bad : {"", "0011", "00112233445566778899aabbccddeeff0", "g0112233445566778899aabbccddeeff",
                          "00112233445566778899aabbccddeef "})
    EXPECT_EQ(mark::parse_key(bad), std::nullopt) << bad;
  EXPECT_NE(mark::random_key(), mark::random_key());
}

TEST(InvisibleMark, ReadBackAfterEachAttack) {
  const vips::VImage marked = marked_picture("AN00042");
  // The crops start at uneven offsets, so the mark's grid no longer begins at the corner and has
  // to be found again. The last entry combines a shift, a change of scale and strong compression.
  const struct {
    const char* name;
    vips::VImage picture;
  } attacks[] = {
      {"none", marked},
      {"JPEG 85", reencode(marked, ".jpg[Q=85]")},
      {"JPEG 50", reencode(marked, ".jpg[Q=50]")},
      {"WebP 60", reencode(marked, ".webp[Q=60]")},
      {"resize 50 %", marked.resize(0.5)},
      {"resize 73 %", marked.resize(0.73)},
      {"enlarged 140 %", marked.resize(1.4)},
      {"crop 90 % at 37, 51", marked.extract_area(37, 51, 1080, 720)},
      {"crop 90 % at 120, 3", marked.extract_area(120, 3, 1080, 720)},
      {"crop, resize 50 %, JPEG 50", reencode(marked.extract_area(61, 17, 1080, 720).resize(0.5), ".jpg[Q=50]")},
  };
  for (const auto& attack : attacks) {
    const mark::Detection found = detect_in(attack.picture, kKey);
    EXPECT_TRUE(found.found) << attack.name << " score " << found.score;
    // Also holds after a miss: a detection that found nothing must leave the code empty.
    EXPECT_EQ(found.code, found.found ? "AN00042" : "") << attack.name;
  }
}

TEST(InvisibleMark, NothingIsFoundWithoutTheMarkOrWithAnotherKey) {
  const vips::VImage marked = marked_picture("ABC");
  mark::Key other = kKey;
  // One bit in the last of the 16 bytes is the smallest change a key can have, and it must already
  // hide the mark.
  other[15] ^= 1;
  EXPECT_FALSE(detect_in(marked, other).found);
  for (int seed = 1; seed <= 3; ++seed) EXPECT_FALSE(detect_in(test::textured(900, 600, seed), kKey).found) << seed;
  // Too small to hold a tile, or empty-handed: no mark, no crash.
  EXPECT_FALSE(detect_in(marked.extract_area(0, 0, 30, 30), kKey).found);
  EXPECT_FALSE(detect_in(test::solid(500, 400, {90, 90, 90}), kKey).found);
}

TEST(InvisibleMark, FlatAreasAndAlphaAreLeftAlone) {
  // Grey with alpha: a flat half and a textured half.
  const int w = 400, h = 300;
  vips::VImage texture = test::textured(w / 2, h, 3)[0];
  vips::VImage grey = test::solid(w / 2, h, {120}).join(texture, VIPS_DIRECTION_HORIZONTAL);
  vips::VImage img = grey.bandjoin(test::solid(w, h, {200})).cast(VIPS_FORMAT_UCHAR);
  std::vector<std::uint8_t> before = pixels_of(img), after = before;
  // The highest strength is the hardest case for the flat half. With two bands the second is the
  // alpha.
  mark::embed(after.data(), w, h, 2, "FLAT", kKey, mark::kMaxStrength);
  int changed_flat = 0, changed_texture = 0, changed_alpha = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Two bytes per pixel: the grey at i, its alpha at i + 1.
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 2;
      if (before[i + 1] != after[i + 1]) ++changed_alpha;
      if (before[i] == after[i]) continue;
      (x < w / 2 - 8 ? changed_flat : changed_texture) += 1;
    }
  // The 8 px next to the seam are counted with the texture, because changes there may reach a
  // little into the flat half.
  EXPECT_EQ(changed_flat, 0);
  EXPECT_EQ(changed_alpha, 0);
  // w * h / 4 is 30000, half of the 60000 pixels in the textured half; without this check an embed
  // that did nothing would pass.
  EXPECT_GT(changed_texture, w * h / 4);
}

TEST(InvisibleMark, PlanesOfStrongPeriodsAndEdgeCasesGiveNoMarkAndNoFault) {
  // Codec-like grids, stripes and checkerboards put sharp peaks into the
  // autocorrelation at every lag; none may lead the period search astray
  // into a fault or a code.
  const struct {
    const char* name;
    int width, height;
    int (*value)(int x, int y);
  } planes[] = {
      {"8-pixel grid", 640, 480, [](int x, int y) { return (x % 8 == 0 || y % 8 == 0) ? 200 : 60; }},
      {"16-pixel blocks", 700, 500, [](int x, int y) { return ((x / 16 + y / 16) % 2) ? 180 : 70; }},
      {"stripes of 3", 512, 512, [](int x, int) { return (x % 3) * 100; }},
      {"one bright column", 400, 300, [](int x, int) { return x == 200 ? 255 : 0; }},
      {"ramp", 900, 90, [](int x, int y) { return (x + y) % 256; }},
      {"hash noise", 333, 777, [](int x, int y) { return static_cast<int>((x * 2654435761u ^ y * 40503u) >> 24); }},
      {"just large enough", 40, 40, [](int x, int y) { return (x * y) % 251; }},
  };
  for (const auto& p : planes) {
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) luma[static_cast<std::size_t>(y) * p.width + x] = static_cast<std::uint8_t>(p.value(x, y));
    const mark::Detection d = mark::detect(luma.data(), p.width, p.height, kKey);
    EXPECT_FALSE(d.found) << p.name;
    // A division by a spread of zero would show up here as an infinite score or one that is not a
    // number.
    EXPECT_TRUE(std::isfinite(d.score)) << p.name;
  }
}
