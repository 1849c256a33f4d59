// The invisible mark: a short code hidden in a picture's luminance, and the
// detector that reads it back after resizing, cropping and recompression.
//
// The code (1 to 8 characters of A-Z, 0-9, '-' and space) is packed into 43
// bits, followed by a 24-bit checksum, and protected by a convolutional code
// (rate 1/3, constraint length 9, decoded by Viterbi with soft decisions). The
// coded bits and a synchronisation pattern share a tile of 132 x 132 pixels,
// made of 4 x 4 pixel cells whose roles and signs come from the 128-bit key;
// the cells' edges are softened. The tile is repeated over the picture and
// added to its luminance, scaled by a mask that follows the local texture
// (flat areas get nothing).
//
// The detector whitens the luminance, finds candidate tile periods from the
// autocorrelation (the scale) and keeps those whose fold matches the
// synchronisation pattern best, folds the picture onto one tile, finds the
// tile's offset by correlating the fold with the synchronisation pattern (the
// crop), then decodes the coded bits. A code is reported only when the
// checksum matches and the synchronisation peak stands clear of the noise,
// so a code read back is the one written, or none is given.
//
// Plain C++ (FFTW for the transforms); every function may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellin::processing::mark {

// The longest code.
inline constexpr int kMaxCodeLength = 8;

// The key: 16 bytes, written as 32 hexadecimal digits.
using Key = std::array<std::uint8_t, 16>;

// The key of `hex` (32 hexadecimal digits, either case); nothing otherwise.
std::optional<Key> parse_key(std::string_view hex);
// The key as 32 lowercase hexadecimal digits.
std::string key_hex(const Key& key);
// A fresh key from the system's random source.
Key random_key();

// Why `code` cannot be hidden: empty, longer than 8 characters, or holding a
// character outside A-Z, 0-9, '-' and space.
enum class CodeFault { none, empty, too_long, bad_character };
CodeFault code_fault(std::string_view code);
// The same in English words, for the check of a preset field ("" when it fits).
std::string code_problem(std::string_view code);

// The message of a code: 67 bits (43 of the code, 24 of the checksum), one per
// element. Requires code_problem(code) to be "".
std::vector<std::uint8_t> message_bits(std::string_view code);
// The code of a 67-bit message; nothing when the checksum does not match.
std::optional<std::string> code_of_message(const std::vector<std::uint8_t>& message);

// The convolutional code: the message's coded bits (3 per message bit and per
// tail bit), and the most likely message of soft values (positive: a 1 more
// likely; the scale does not matter). decode_bits expects coded_length(n) values.
int coded_length(int message_bits);
std::vector<std::uint8_t> encode_bits(const std::vector<std::uint8_t>& message);
std::vector<std::uint8_t> decode_bits(const std::vector<float>& soft, int message_bits);
// The fewest coded bits that two different messages differ in: every pattern
// of fewer than half that many flipped bits is corrected.
inline constexpr int kFreeDistance = 18;

// Strength: 1 (faintest) to 10; 5 by default.
inline constexpr int kMinStrength = 1;
inline constexpr int kMaxStrength = 10;
inline constexpr int kDefaultStrength = 5;

// Adds the mark of `code` under `key` to an 8-bit picture of `channels`
// interleaved bands (1 or 2: grey with optional alpha; 3 or 4: RGB with
// optional alpha), in place. The colour bands all move by the same amount, so
// only the luminance changes; alpha is left alone. Requires a valid code.
void embed(std::uint8_t* pixels, int width, int height, int channels, std::string_view code,
           const Key& key, int strength);

// What the detector found.
struct Detection {
  bool found = false;
  std::string code;    // the code read back (empty when none)
  double score = 0.0;  // the synchronisation peak over the noise (about 4 without a mark)
};

// The detector works on at most this many pixels along the long side (a
// larger plane is shrunk first): a reader may decode a large picture
// straight to about this size.
inline constexpr int kDetectSide = 1600;

// Looks for a mark under `key` in a luminance plane of width x height bytes.
Detection detect(const std::uint8_t* luma, int width, int height, const Key& key);

// The luminance of an 8-bit picture of `channels` interleaved bands, as the
// embedding sees it (Rec. 601 weights; alpha ignored).
std::vector<std::uint8_t> luminance(const std::uint8_t* pixels, int width, int height, int channels);

}  // namespace trellin::processing::mark
