// BC6H and BC7 block decoding, written from the format's definition: the block
// is read as one 128-bit little-endian number, its fields lowest bit first.
#include "app/processing/readers/bptc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace trellin::processing::decode {

namespace {

// The block's 128 bits, taken in order from bit 0.
class BlockBits {
 public:
  // Byte i lands at bits 8i to 8i + 7 of its half, whatever the byte order of the machine. Reads
  // exactly 16 bytes.
  explicit BlockBits(const std::uint8_t* b) {
    for (int i = 0; i < 8; ++i) {
      lo_ |= static_cast<std::uint64_t>(b[i]) << (8 * i);
      hi_ |= static_cast<std::uint64_t>(b[8 + i]) << (8 * i);
    }
  }
  // The next n bits (n <= 32) as a number; past the end reads zeros.
  std::uint32_t take(int n) {
    std::uint64_t v;
    if (pos_ >= 128) {
      v = 0;
    } else if (pos_ >= 64) {
      v = hi_ >> (pos_ - 64);
    } else if (pos_ == 0) {
      // Kept apart because the general case would shift hi_ by 64, which is undefined.
      v = lo_;
    } else {
      // Joins the halves when a field crosses bit 64: at position 60 a 10-bit field takes 4 bits
      // from lo_ and 6 from hi_.
      v = (lo_ >> pos_) | (hi_ << (64 - pos_));
    }
    pos_ += n;
    // For n = 0 the mask is 0, so fields that a mode lacks read as 0 and use up no bits.
    return static_cast<std::uint32_t>(v & ((std::uint64_t{1} << n) - 1));
  }

 private:
  std::uint64_t lo_ = 0, hi_ = 0;
  int pos_ = 0;
};

// Which subset each pixel (row by row) belongs to, for the 64 partitions of
// two subsets and the 64 of three.
constexpr const char* PARTITIONS2[64] = {
    "0011001100110011", "0001000100010001", "0111011101110111", "0001001100110111",
    "0000000100010011", "0011011101111111", "0001001101111111", "0000000100110111",
    "0000000000010011", "0011011111111111", "0000000101111111", "0000000000010111",
    "0001011111111111", "0000000011111111", "0000111111111111", "0000000000001111",
    "0000100011101111", "0111000100000000", "0000000010001110", "0111001100010000",
    "0011000100000000", "0000100011001110", "0000000010001100", "0111001100110001",
    "0011000100010000", "0000100010001100", "0110011001100110", "0011011001101100",
    "0001011111101000", "0000111111110000", "0111000110001110", "0011100110011100",
    "0101010101010101", "0000111100001111", "0101101001011010", "0011001111001100",
    "0011110000111100", "0101010110101010", "0110100101101001", "0101101010100101",
    "0111001111001110", "0001001111001000", "0011001001001100", "0011101111011100",
    "0110100110010110", "0011110011000011", "0110011010011001", "0000011001100000",
    "0100111001000000", "0010011100100000", "0000001001110010", "0000010011100100",
    "0110110010010011", "0011011011001001", "0110001110011100", "0011100111000110",
    "0110110011001001", "0110001100111001", "0111111010000001", "0001100011100111",
    "0000111100110011", "0011001111110000", "0010001011101110", "0100010001110111",
};

// BC7 mode 0 has four partition bits and reaches just the first 16 of these; mode 2 has six and
// reaches all 64.
constexpr const char* PARTITIONS3[64] = {
    "0011001102212222", "0001001122112221", "0000200122112211", "0222002200110111",
    "0000000011221122", "0011001100220022", "0022002211111111", "0011001122112211",
    "0000000011112222", "0000111111112222", "0000111122222222", "0012001200120012",
    "0112011201120112", "0122012201220122", "0011011211221222", "0011200122002220",
    "0001001101121122", "0111001120012200", "0000112211221122", "0022002200221111",
    "0111011102220222", "0001000122212221", "0000001101220122", "0000110022102210",
    "0122012200110000", "0012001211222222", "0110122112210110", "0000011012211221",
    "0022110211020022", "0110011020022222", "0011012201220011", "0000200022112221",
    "0000000211221222", "0222002200120011", "0011001200220222", "0120012001200120",
    "0000111122220000", "0120120120120120", "0120201212010120", "0011220011220011",
    "0011112222000011", "0101010122222222", "0000000021212121", "0022112200221122",
    "0022001100220011", "0220122102201221", "0101222222220101", "0000212121212121",
    "0101010101012222", "0222011102220111", "0002111200021112", "0000211221122112",
    "0222011101110222", "0002111211120002", "0110011001102222", "0000000021122112",
    "0110011022222222", "0022001100110022", "0022112211220022", "0000000000002112",
    "0002000100020001", "0222122202221222", "0101222222222222", "0111201122012220",
};

// The pixel whose index is stored one bit shorter, for the second subset of
// two, and for the second and third of three (the first is always pixel 0).
constexpr std::uint8_t ANCHOR2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
    15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
    6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15,
};
// In partition 0 of three subsets, pixel 3 is the anchor of the second subset and pixel 15 that of
// the third, matching the digits 1 and 2 at those places in PARTITIONS3[0].
constexpr std::uint8_t ANCHOR3_SECOND[64] = {
    3,  3,  15, 15, 8,  3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,
    3,  3,  8,  15, 3,  3,  6,  10, 5,  8,  8,  6,  8,  5,  15, 15,
    8,  15, 3,  5,  6,  10, 8,  15, 15, 3,  15, 5,  15, 15, 15, 15,
    3,  15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3,
};
constexpr std::uint8_t ANCHOR3_THIRD[64] = {
    15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,
    15, 8,  15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
    15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,
    15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// Shares of the second endpoint in 64ths, one for each index value.
constexpr std::uint8_t WEIGHTS2[4] = {0, 21, 43, 64};
constexpr std::uint8_t WEIGHTS3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr std::uint8_t WEIGHTS4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

const std::uint8_t* weights(int bits) { return bits == 2 ? WEIGHTS2 : bits == 3 ? WEIGHTS3 : WEIGHTS4; }

// Weight 0 gives a and 64 gives b exactly; adding 32 rounds to nearest. From 0 to 255 at weight
// 21: (5355 + 32) >> 6 = 84.
int interpolate(int a, int b, int weight) { return ((64 - weight) * a + weight * b + 32) >> 6; }

// The partition must be below 64. In two-subset partition 0, pixel 2 has the digit 1 and so
// belongs to the second subset.
int subset_of(int subsets, int partition, int pixel) {
  if (subsets == 2) return PARTITIONS2[partition][pixel] - '0';
  if (subsets == 3) return PARTITIONS3[partition][pixel] - '0';
  return 0;
}

// An anchor's highest index bit is always 0 and is not stored. Two subsets with 3-bit indices
// therefore take 48 - 2 = 46 bits. An error here would shift all later indices in the block.
bool is_anchor(int subsets, int partition, int pixel) {
  if (pixel == 0) return true;
  if (subsets == 2) return pixel == ANCHOR2[partition];
  if (subsets == 3) return pixel == ANCHOR3_SECOND[partition] || pixel == ANCHOR3_THIRD[partition];
  return false;
}

// ---------------------------------------------------------------------------
// BC7

struct Bc7Mode {
  // Widths of the fields in the block. Zero means the mode lacks the field; alpha_bits of 0 makes
  // the block opaque.
  int subsets, partition_bits, rotation_bits, selector_bits, colour_bits, alpha_bits;
  bool endpoint_pbits, shared_pbits;
  int index_bits, index2_bits;
};

// The widths of each mode fill the block. Mode 0: 1 mode bit, 4 for the partition, 72 for the
// endpoints, 6 p-bits and 48 - 3 = 45 for the indices make 128.
constexpr Bc7Mode BC7_MODES[8] = {
    {3, 4, 0, 0, 4, 0, true, false, 3, 0}, {2, 6, 0, 0, 6, 0, false, true, 3, 0},
    {3, 6, 0, 0, 5, 0, false, false, 2, 0}, {2, 6, 0, 0, 7, 0, true, false, 2, 0},
    {1, 0, 2, 1, 5, 6, false, false, 2, 3}, {1, 0, 2, 0, 7, 8, false, false, 2, 2},
    {1, 0, 0, 0, 7, 7, true, false, 4, 0},  {2, 6, 0, 0, 5, 5, true, false, 2, 0},
};

// A value of n bits (4 <= n <= 8) widened to 8 by repeating its top bits.
int widen(int v, int n) { return n >= 8 ? v : (v << (8 - n)) | (v >> (2 * n - 8)); }

}  // namespace

// Decodes 16 bytes to 4 x 4 RGBA pixels, row by row. The fields must be taken in exactly this
// order, since each take() starts where the last one ended.
void bc7_block(const std::uint8_t* block, std::uint8_t out[16][4]) {
  BlockBits bits(block);
  int mode = 0;
  while (mode < 8 && bits.take(1) == 0) ++mode;
  // The mode is the number of zero bits before the first one, so a first byte of 0x40 means mode
  // 6. Eight zeros are the reserved mode, which gives transparent black.
  if (mode == 8) {
    std::memset(out, 0, 16 * 4);
    return;
  }
  const Bc7Mode& m = BC7_MODES[mode];
  const int partition = static_cast<int>(bits.take(m.partition_bits));
  const int rotation = static_cast<int>(bits.take(m.rotation_bits));
  const int selector = static_cast<int>(bits.take(m.selector_bits));

  int ends[3][2][4] = {};  // subset, endpoint, channel
  // All reds come first, then greens, blues and finally alphas; within a channel, the subsets
  // follow in order with both endpoints of each.
  for (int c = 0; c < 3; ++c) {
    for (int s = 0; s < m.subsets; ++s) {
      for (auto& e : ends[s]) e[c] = static_cast<int>(bits.take(m.colour_bits));
    }
  }
  for (int s = 0; s < m.subsets; ++s) {
    for (auto& e : ends[s]) e[3] = static_cast<int>(bits.take(m.alpha_bits));
  }
  int colour_bits = m.colour_bits, alpha_bits = m.alpha_bits;
  if (m.endpoint_pbits || m.shared_pbits) {
    for (int s = 0; s < m.subsets; ++s) {
      // A p-bit becomes the lowest bit of every channel of an endpoint. With shared p-bits both
      // endpoints of a subset use the same one, so it is read once, before the loop over them.
      const int shared = m.shared_pbits ? static_cast<int>(bits.take(1)) : 0;
      for (auto& e : ends[s]) {
        const int p = m.endpoint_pbits ? static_cast<int>(bits.take(1)) : shared;
        for (int c = 0; c < 4; ++c) e[c] = e[c] << 1 | p;
      }
    }
    ++colour_bits;
    // Stays 0 in modes without alpha, so the widening step still sets 255 there.
    if (alpha_bits) ++alpha_bits;
  }
  for (int s = 0; s < m.subsets; ++s) {
    for (auto& e : ends[s]) {
      // Repeating the top bits makes the largest value reach 255. With 5 bits, 22 becomes 22 << 3
      // | 22 >> 2 = 181 and 31 becomes 255.
      for (int c = 0; c < 3; ++c) e[c] = widen(e[c], colour_bits);
      e[3] = alpha_bits ? widen(e[3], alpha_bits) : 255;
    }
  }

  int index[16], index2[16] = {};
  for (int i = 0; i < 16; ++i) {
    index[i] = static_cast<int>(bits.take(m.index_bits - (is_anchor(m.subsets, partition, i) ? 1 : 0)));
  }
  if (m.index2_bits) {
    // Modes with a second index set have one subset, so pixel 0 is the sole anchor.
    for (int i = 0; i < 16; ++i) index2[i] = static_cast<int>(bits.take(m.index2_bits - (i == 0 ? 1 : 0)));
  }

  for (int i = 0; i < 16; ++i) {
    const int s = subset_of(m.subsets, partition, i);
    // Colour and alpha share the first index set unless the mode has a second. That one then
    // drives alpha, or colour when the selector bit is set.
    int colour_weight = weights(m.index_bits)[index[i]], alpha_weight = colour_weight;
    if (m.index2_bits) {
      const int second = weights(m.index2_bits)[index2[i]];
      (selector ? colour_weight : alpha_weight) = second;
    }
    int px[4];
    for (int c = 0; c < 3; ++c) px[c] = interpolate(ends[s][0][c], ends[s][1][c], colour_weight);
    px[3] = interpolate(ends[s][0][3], ends[s][1][3], alpha_weight);
    // Undoes the encoder's exchange of alpha with red (1), green (2) or blue (3). It has to follow
    // interpolation, because the two can use different weights.
    if (rotation) std::swap(px[3], px[rotation - 1]);
    for (int c = 0; c < 4; ++c) out[i][c] = static_cast<std::uint8_t>(px[c]);
  }
}

// ---------------------------------------------------------------------------
// BC6H

namespace {

// Where the bits of a mode's endpoints lie: runs of bits in block order, each
// going to one value (endpoint * 3 + channel; endpoints w, x of the first
// region and y, z of the second) from bit `first` to bit `last` of it (last
// below first for the runs stored highest bit first).
struct Run {
  std::uint8_t value, first, last;
};

// The order gives endpoint * 3 + channel, as in GY = 2 * 3 + 1 = 7. bc6h_block uses these numbers
// directly as indices into its endpoint array.
enum : std::uint8_t { RW, GW, BW, RX, GX, BX, RY, GY, BY, RZ, GZ, BZ };

struct Bc6Mode {
  int code;          // the mode bits, 2 or 5 of them
  bool two_regions;  // else one region
  bool transformed;  // endpoints after the first are deltas from it
  int endpoint_bits;
  // Stored width of the endpoints after the first. Used for sign extension in transformed modes;
  // in the others it equals endpoint_bits.
  int delta_bits[3];  // per channel
  int run_count;
  Run runs[24];
};

// The runs must stay in block order and cover all endpoint bits. The first mode has 3 * 10 + 9 * 5
// = 75 of them, which with 2 mode bits, 5 partition bits and 46 index bits make 128.
const Bc6Mode BC6_MODES[14] = {
    {0x00, true, true, 10, {5, 5, 5}, 19,
     {{GY, 4, 4}, {BY, 4, 4}, {BZ, 4, 4}, {RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 4}, {GZ, 4, 4},
      {GY, 0, 3}, {GX, 0, 4}, {BZ, 0, 0}, {GZ, 0, 3}, {BX, 0, 4}, {BZ, 1, 1}, {BY, 0, 3}, {RY, 0, 4},
      {BZ, 2, 2}, {RZ, 0, 4}, {BZ, 3, 3}}},
    {0x01, true, true, 7, {6, 6, 6}, 23,
     {{GY, 5, 5}, {GZ, 4, 4}, {GZ, 5, 5}, {RW, 0, 6}, {BZ, 0, 0}, {BZ, 1, 1}, {BY, 4, 4}, {GW, 0, 6},
      {BY, 5, 5}, {BZ, 2, 2}, {GY, 4, 4}, {BW, 0, 6}, {BZ, 3, 3}, {BZ, 5, 5}, {BZ, 4, 4}, {RX, 0, 5},
      {GY, 0, 3}, {GX, 0, 5}, {GZ, 0, 3}, {BX, 0, 5}, {BY, 0, 3}, {RY, 0, 5}, {RZ, 0, 5}}},
    {0x02, true, true, 11, {5, 4, 4}, 18,
     {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 4}, {RW, 10, 10}, {GY, 0, 3}, {GX, 0, 3}, {GW, 10, 10},
      {BZ, 0, 0}, {GZ, 0, 3}, {BX, 0, 3}, {BW, 10, 10}, {BZ, 1, 1}, {BY, 0, 3}, {RY, 0, 4}, {BZ, 2, 2},
      {RZ, 0, 4}, {BZ, 3, 3}}},
    {0x06, true, true, 11, {4, 5, 4}, 20,
     {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 3}, {RW, 10, 10}, {GZ, 4, 4}, {GY, 0, 3}, {GX, 0, 4},
      {GW, 10, 10}, {GZ, 0, 3}, {BX, 0, 3}, {BW, 10, 10}, {BZ, 1, 1}, {BY, 0, 3}, {RY, 0, 3}, {BZ, 0, 0},
      {BZ, 2, 2}, {RZ, 0, 3}, {GY, 4, 4}, {BZ, 3, 3}}},
    {0x0A, true, true, 11, {4, 4, 5}, 20,
     {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 3}, {RW, 10, 10}, {BY, 4, 4}, {GY, 0, 3}, {GX, 0, 3},
      {GW, 10, 10}, {BZ, 0, 0}, {GZ, 0, 3}, {BX, 0, 4}, {BW, 10, 10}, {BY, 0, 3}, {RY, 0, 3}, {BZ, 1, 1},
      {BZ, 2, 2}, {RZ, 0, 3}, {BZ, 4, 4}, {BZ, 3, 3}}},
    {0x0E, true, true, 9, {5, 5, 5}, 19,
     {{RW, 0, 8}, {BY, 4, 4}, {GW, 0, 8}, {GY, 4, 4}, {BW, 0, 8}, {BZ, 4, 4}, {RX, 0, 4}, {GZ, 4, 4},
      {GY, 0, 3}, {GX, 0, 4}, {BZ, 0, 0}, {GZ, 0, 3}, {BX, 0, 4}, {BZ, 1, 1}, {BY, 0, 3}, {RY, 0, 4},
      {BZ, 2, 2}, {RZ, 0, 4}, {BZ, 3, 3}}},
    {0x12, true, true, 8, {6, 5, 5}, 19,
     {{RW, 0, 7}, {GZ, 4, 4}, {BY, 4, 4}, {GW, 0, 7}, {BZ, 2, 2}, {GY, 4, 4}, {BW, 0, 7}, {BZ, 3, 3},
      {BZ, 4, 4}, {RX, 0, 5}, {GY, 0, 3}, {GX, 0, 4}, {BZ, 0, 0}, {GZ, 0, 3}, {BX, 0, 4}, {BZ, 1, 1},
      {BY, 0, 3}, {RY, 0, 5}, {RZ, 0, 5}}},
    {0x16, true, true, 8, {5, 6, 5}, 21,
     {{RW, 0, 7}, {BZ, 0, 0}, {BY, 4, 4}, {GW, 0, 7}, {GY, 5, 5}, {GY, 4, 4}, {BW, 0, 7}, {GZ, 5, 5},
      {BZ, 4, 4}, {RX, 0, 4}, {GZ, 4, 4}, {GY, 0, 3}, {GX, 0, 5}, {GZ, 0, 3}, {BX, 0, 4}, {BZ, 1, 1},
      {BY, 0, 3}, {RY, 0, 4}, {BZ, 2, 2}, {RZ, 0, 4}, {BZ, 3, 3}}},
    {0x1A, true, true, 8, {5, 5, 6}, 21,
     {{RW, 0, 7}, {BZ, 1, 1}, {BY, 4, 4}, {GW, 0, 7}, {BY, 5, 5}, {GY, 4, 4}, {BW, 0, 7}, {BZ, 5, 5},
      {BZ, 4, 4}, {RX, 0, 4}, {GZ, 4, 4}, {GY, 0, 3}, {GX, 0, 4}, {BZ, 0, 0}, {GZ, 0, 3}, {BX, 0, 5},
      {BY, 0, 3}, {RY, 0, 4}, {BZ, 2, 2}, {RZ, 0, 4}, {BZ, 3, 3}}},
    {0x1E, true, false, 6, {6, 6, 6}, 23,
     {{RW, 0, 5}, {GZ, 4, 4}, {BZ, 0, 0}, {BZ, 1, 1}, {BY, 4, 4}, {GW, 0, 5}, {GY, 5, 5}, {BY, 5, 5},
      {BZ, 2, 2}, {GY, 4, 4}, {BW, 0, 5}, {GZ, 5, 5}, {BZ, 3, 3}, {BZ, 5, 5}, {BZ, 4, 4}, {RX, 0, 5},
      {GY, 0, 3}, {GX, 0, 5}, {GZ, 0, 3}, {BX, 0, 5}, {BY, 0, 3}, {RY, 0, 5}, {RZ, 0, 5}}},
    {0x03, false, false, 10, {10, 10, 10}, 6,
     {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 9}, {GX, 0, 9}, {BX, 0, 9}}},
    {0x07, false, true, 11, {9, 9, 9}, 9,
     {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 8}, {RW, 10, 10}, {GX, 0, 8}, {GW, 10, 10}, {BX, 0, 8},
      {BW, 10, 10}}},
    {0x0B, false, true, 12, {8, 8, 8}, 9,
     {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 7}, {RW, 11, 10}, {GX, 0, 7}, {GW, 11, 10}, {BX, 0, 7},
      {BW, 11, 10}}},
    {0x0F, false, true, 16, {4, 4, 4}, 9,
     {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 3}, {RW, 15, 10}, {GX, 0, 3}, {GW, 15, 10}, {BX, 0, 3},
      {BW, 15, 10}}},
};

// Reads the low bits of v as two's complement: 31 in 5 bits is 15 - 16 = -1. Higher bits of v are
// ignored.
int sign_extend(int v, int bits) {
  const int sign = 1 << (bits - 1);
  return (v & (sign - 1)) - (v & sign);
}

// An endpoint of `bits` bits to the 16-bit range the interpolation works in.
int unquantize(int v, int bits, bool is_signed) {
  if (!is_signed) {
    // 16-bit endpoints already have full range. Zero and the largest value are mapped exactly, so
    // that both ends of the range can be reached.
    if (bits >= 15 || v == 0) return v;
    if (v == (1 << bits) - 1) return 0xFFFF;
    // Scales to 16 bits, adding half a step: with 10 bits, 512 becomes 32800.
    return ((v << 16) + 0x8000) >> bits;
  }
  if (bits >= 16) return v;
  const bool negative = v < 0;
  if (negative) v = -v;
  int u;
  if (v == 0) {
    u = 0;
  } else if (v >= (1 << (bits - 1)) - 1) {
    u = 0x7FFF;
  } else {
    // The sign is handled apart, leaving bits - 1 for the magnitude: with 10 bits, 256 becomes
    // 16416.
    u = ((v << 15) + 0x4000) >> (bits - 1);
  }
  return negative ? -u : u;
}

// An interpolated value to the bits of a half float, then to 0..255 with
// everything outside 0..1 clamped.
std::uint8_t finish(int v, bool is_signed) {
  int h;
  if (!is_signed) {
    // Scaling by 31/64 takes 0xFFFF to 0x7BFF, the largest finite half float, so no infinity or
    // NaN can arise. The signed branch does the same to 0x7FFF with 31/32.
    h = (v * 31) >> 6;
  } else {
    // Half floats store sign and magnitude, so a negative value is scaled as a positive one and
    // then gets the sign bit.
    h = v < 0 ? (((-v) * 31) >> 5) | 0x8000 : (v * 31) >> 5;
  }
  if (h & 0x8000) return 0;  // negative
  const int exponent = (h >> 10) & 31, mantissa = h & 1023;
  // Five exponent bits with bias 15 and ten mantissa bits; exponent 0 marks subnormal values.
  // 0x3800 has exponent 14 and mantissa 0, giving 1024 / 2048 = 0.5, which ends as 128.
  const double value = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
  if (!(value < 1.0)) return 255;
  return static_cast<std::uint8_t>(std::lround(value * 255.0));
}

}  // namespace

// Decodes 16 bytes to 4 x 4 opaque RGBA pixels, row by row. is_signed must come from the texture's
// format, as the block itself does not tell.
void bc6h_block(const std::uint8_t* block, bool is_signed, std::uint8_t out[16][4]) {
  BlockBits bits(block);
  int code = static_cast<int>(bits.take(2));
  // First bits of 0 or 1 are complete codes; 2 and 3 announce three more bits above them. First
  // bits 2 followed by 1 give 2 | 1 << 2 = 0x06.
  if (code > 1) code |= static_cast<int>(bits.take(3)) << 2;
  const Bc6Mode* mode = nullptr;
  for (const Bc6Mode& m : BC6_MODES) {
    if (m.code == code) mode = &m;
  }
  if (!mode) {  // reserved: black
    for (int i = 0; i < 16; ++i) out[i][0] = out[i][1] = out[i][2] = 0, out[i][3] = 255;
    return;
  }
  int e[12] = {};
  for (int r = 0; r < mode->run_count; ++r) {
    const Run& run = mode->runs[r];
    const int step = run.last >= run.first ? 1 : -1;
    // The end is tested after the bit is placed because runs go either way and include both ends:
    // {RW, 15, 10} fills bits 15 down to 10.
    for (int b = run.first;; b += step) {
      e[run.value] |= static_cast<int>(bits.take(1)) << b;
      if (b == run.last) break;
    }
  }
  // Five bits, so BC6H uses the first 32 of the two-subset partitions.
  const int partition = mode->two_regions ? static_cast<int>(bits.take(5)) : 0;
  const int ep = mode->endpoint_bits, values = mode->two_regions ? 12 : 6;
  const int mask = (1 << ep) - 1;
  for (int c = 0; c < 3; ++c) {
    // The base endpoint is extended before the loop, because the deltas of its channel are added
    // to it.
    if (is_signed) e[c] = sign_extend(e[c], ep);
    for (int v = 3 + c; v < values; v += 3) {
      if (mode->transformed) {
        const int delta = sign_extend(e[v], mode->delta_bits[c]);
        // The sum wraps within the endpoint width: with 10 bits, 1020 plus a delta of 15 gives
        // 1035 & 1023 = 11.
        e[v] = (e[c] + delta) & mask;
        if (is_signed) e[v] = sign_extend(e[v], ep);
      } else if (is_signed) {
        e[v] = sign_extend(e[v], ep);
      }
    }
  }
  // Must wait until all deltas are resolved, since they apply to the stored values and not to the
  // 16-bit ones.
  for (int v = 0; v < values; ++v) e[v] = unquantize(e[v], ep, is_signed);

  const int index_bits = mode->two_regions ? 3 : 4;
  const int subsets = mode->two_regions ? 2 : 1;
  for (int i = 0; i < 16; ++i) {
    const int index = static_cast<int>(bits.take(index_bits - (is_anchor(subsets, partition, i) ? 1 : 0)));
    const int weight = weights(index_bits)[index];
    // Each region takes six entries, its first endpoint in 0 to 2 and its second in 3 to 5, so the
    // second region starts at e[6].
    const int* ends = &e[6 * subset_of(subsets, partition, i)];
    // Interpolation works on the integer form, and the conversion to a half float comes afterwards
    // for each pixel. Brightness above 1.0 is clamped to 255.
    for (int c = 0; c < 3; ++c) out[i][c] = finish(interpolate(ends[c], ends[3 + c], weight), is_signed);
    out[i][3] = 255;
  }
}

}  // namespace trellin::processing::decode
