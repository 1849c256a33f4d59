#include "app/processing/invisible_mark.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>

namespace trellin::processing::mark {
namespace {

constexpr std::string_view kAlphabet = " -0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kSymbols = static_cast<int>(kAlphabet.size()) + 1;  // 0: past the end
constexpr int kCodeBits = 43;   // 39^8 < 2^43
constexpr int kCheckBits = 24;
constexpr int kMessageBits = kCodeBits + kCheckBits;

// The convolutional code: constraint length 9, generators 557, 663, 711 (octal).
constexpr int kConstraint = 9;
constexpr int kStates = 1 << (kConstraint - 1);
constexpr std::array<unsigned, 3> kGenerators = {0557, 0663, 0711};

// The tile: kTile x kTile pixels of kCell x kCell cells; kSyncCells of them
// carry the synchronisation pattern, the others the coded bits.
// 132 pixels: after a halving the period (66) is no multiple of a JPEG block,
// so each cell meets the blocks at changing places from tile to tile and the
// codec's losses average out in the fold; 33 cells of 4 pixels a side.
constexpr int kTile = 132;
constexpr int kCell = 4;
constexpr int kCellsPerSide = kTile / kCell;
constexpr int kCells = kCellsPerSide * kCellsPerSide;
constexpr int kSyncCells = 256;
// The period search: this many candidates from the autocorrelation, with
// their multiples and the tile's own size, each looked at with one fold; the
// best few are then searched finely.
constexpr int kCandidates = 16;
constexpr int kFineSearches = 4;
// The mask's activity (mean high-pass magnitude, in levels) above which the
// mark is made fainter in proportion.
constexpr float kBusyActivity = 4.0f;

// The shortest tile period searched, in pixels of the picture examined.
constexpr int kMinPeriod = 20;
// A synchronisation peak below this many standard deviations is noise.
constexpr double kMinScore = 6.0;

int parity(unsigned v) { return __builtin_parity(v); }

// The 24-bit checksum (polynomial 864CFB, start B704CE) of the first `count` bits.
std::uint32_t checksum_bits(const std::vector<std::uint8_t>& bits, int count) {
  std::uint32_t crc = 0xB704CEu;
  for (int i = 0; i < count; ++i) {
    const bool top = ((crc >> 23) & 1u) != (bits[i] & 1u);
    crc = (crc << 1) & 0xFFFFFFu;
    if (top) crc ^= 0x864CFBu;
  }
  return crc;
}

// A deterministic generator seeded by the key (the same pattern everywhere).
class KeyStream {
 public:
  KeyStream(const Key& key, std::uint64_t domain) {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | key[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | key[i];
    state_ = a ^ (b * 0x9E3779B97F4A7C15ull) ^ domain;
    for (int i = 0; i < 4; ++i) next();
  }
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

// The key's layout of one tile: for each cell, its sign and what it carries
// (-1: the synchronisation pattern, otherwise the index of a coded bit).
struct Layout {
  std::array<std::int8_t, kCells> sign{};
  std::array<std::int16_t, kCells> role{};
  int coded = 0;
};

Layout layout_of(const Key& key) {
  Layout layout;
  layout.coded = coded_length(kMessageBits);
  std::array<int, kCells> order;
  std::iota(order.begin(), order.end(), 0);
  KeyStream stream(key, 0x6D61726B6C61796Full);
  for (int i = kCells - 1; i > 0; --i) std::swap(order[i], order[stream.below(i + 1)]);
  for (int i = 0; i < kCells; ++i) {
    layout.role[order[i]] = static_cast<std::int16_t>(i < kSyncCells ? -1 : (i - kSyncCells) % layout.coded);
  }
  for (int c = 0; c < kCells; ++c) layout.sign[c] = (stream.next() >> 63) ? 1 : -1;
  return layout;
}

// The tile of a code: +1 or -1 per pixel.
std::vector<std::int8_t> tile_of(const Layout& layout, const std::vector<std::uint8_t>& coded) {
  std::vector<std::int8_t> tile(kTile * kTile);
  for (int y = 0; y < kTile; ++y) {
    for (int x = 0; x < kTile; ++x) {
      const int c = (y / kCell) * kCellsPerSide + x / kCell;
      const int role = layout.role[c];
      const int value = role < 0 ? 1 : (coded[role] ? 1 : -1);
      tile[y * kTile + x] = static_cast<std::int8_t>(layout.sign[c] * value);
    }
  }
  return tile;
}

// The tile with its cells' edges softened (a [1 2 1] / 4 blur each way,
// wrapping around), scaled back to a mean square of 1: the energy the edges
// would spend on fine detail, which resizing and recompression remove first,
// goes into the coarser pattern that survives them.
std::vector<float> softened(const std::vector<std::int8_t>& hard) {
  std::vector<float> across(hard.size()), out(hard.size());
  for (int y = 0; y < kTile; ++y)
    for (int x = 0; x < kTile; ++x) {
      const int row = y * kTile;
      across[row + x] = 0.25f * hard[row + (x + kTile - 1) % kTile] + 0.5f * hard[row + x] +
                        0.25f * hard[row + (x + 1) % kTile];
    }
  double square = 0;
  for (int y = 0; y < kTile; ++y)
    for (int x = 0; x < kTile; ++x) {
      const float v = 0.25f * across[((y + kTile - 1) % kTile) * kTile + x] + 0.5f * across[y * kTile + x] +
                      0.25f * across[((y + 1) % kTile) * kTile + x];
      out[y * kTile + x] = v;
      square += static_cast<double>(v) * v;
    }
  const float norm = static_cast<float>(1.0 / std::sqrt(square / static_cast<double>(out.size())));
  for (float& v : out) v *= norm;
  return out;
}

// Box mean of radius r (window 2r+1, clamped at the borders) of a plane: a
// running sum along each row, then running sums of whole rows down the
// plane (row by row, as the plane lies in memory).
std::vector<float> box_mean(const std::vector<float>& in, int w, int h, int r) {
  std::vector<float> across(in.size()), out(in.size());
  for (int y = 0; y < h; ++y) {
    const float* row = &in[static_cast<std::size_t>(y) * w];
    float* dst = &across[static_cast<std::size_t>(y) * w];
    double sum = 0;
    int lo = 0, hi = -1;
    for (int x = 0; x < w; ++x) {
      const int want_hi = std::min(w - 1, x + r), want_lo = std::max(0, x - r);
      while (hi < want_hi) sum += row[++hi];
      while (lo < want_lo) sum -= row[lo++];
      dst[x] = static_cast<float>(sum / (hi - lo + 1));
    }
  }
  std::vector<double> column(w, 0.0);
  int lo = 0, hi = -1;
  for (int y = 0; y < h; ++y) {
    const int want_hi = std::min(h - 1, y + r), want_lo = std::max(0, y - r);
    while (hi < want_hi) {
      const float* row = &across[static_cast<std::size_t>(++hi) * w];
      for (int x = 0; x < w; ++x) column[x] += row[x];
    }
    while (lo < want_lo) {
      const float* row = &across[static_cast<std::size_t>(lo++) * w];
      for (int x = 0; x < w; ++x) column[x] -= row[x];
    }
    const double inv = 1.0 / (hi - lo + 1);
    float* dst = &out[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x) dst[x] = static_cast<float>(column[x] * inv);
  }
  return out;
}

// The high-pass residual of a plane, divided by its local magnitude so that
// textured and flat regions weigh alike, and clipped.
std::vector<float> whitened(const std::vector<float>& plane, int w, int h) {
  const std::vector<float> mean = box_mean(plane, w, h, 1);
  std::vector<float> residual(plane.size()), magnitude(plane.size());
  for (std::size_t i = 0; i < plane.size(); ++i) {
    residual[i] = plane[i] - mean[i];
    magnitude[i] = std::fabs(residual[i]);
  }
  const std::vector<float> local = box_mean(magnitude, w, h, 4);
  for (std::size_t i = 0; i < plane.size(); ++i) {
    residual[i] = std::clamp(residual[i] / (local[i] + 0.5f), -3.0f, 3.0f);
  }
  return residual;
}

// FFTW's planner is not thread-safe; the transforms themselves are.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

struct FloatBuffer {
  explicit FloatBuffer(std::size_t n) : data(static_cast<float*>(fftwf_malloc(sizeof(float) * n))) {
    if (!data) throw std::bad_alloc();
  }
  ~FloatBuffer() { fftwf_free(data); }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  float* data;
};

struct ComplexBuffer {
  explicit ComplexBuffer(std::size_t n)
      : data(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n))) {
    if (!data) throw std::bad_alloc();
  }
  ~ComplexBuffer() { fftwf_free(data); }
  ComplexBuffer(const ComplexBuffer&) = delete;
  ComplexBuffer& operator=(const ComplexBuffer&) = delete;
  fftwf_complex* data;
};

struct Plan {
  fftwf_plan plan = nullptr;
  ~Plan() {
    if (plan) {
      std::lock_guard lock(planner_mutex());
      fftwf_destroy_plan(plan);
    }
  }
};

// A size at least n whose only prime factors are 2, 3 and 5.
int smooth_size(int n) {
  for (int m = std::max(n, 1);; ++m) {
    int v = m;
    for (int p : {2, 3, 5})
      while (v % p == 0) v /= p;
    if (v == 1) return m;
  }
}

// The circular cross-correlation of two real planes of w x h:
// out(s) = sum_u a(u + s) * b(u).
std::vector<float> correlate(const std::vector<float>& a, const std::vector<float>& b, int w, int h) {
  const int cw = w / 2 + 1;
  FloatBuffer real(static_cast<std::size_t>(w) * h);
  ComplexBuffer fa(static_cast<std::size_t>(cw) * h), fb(static_cast<std::size_t>(cw) * h);
  Plan forward, backward;
  {
    std::lock_guard lock(planner_mutex());
    forward.plan = fftwf_plan_dft_r2c_2d(h, w, real.data, fa.data, FFTW_ESTIMATE);
    backward.plan = fftwf_plan_dft_c2r_2d(h, w, fa.data, real.data, FFTW_ESTIMATE);
  }
  std::copy(a.begin(), a.end(), real.data);
  fftwf_execute_dft_r2c(forward.plan, real.data, fa.data);
  if (&a == &b) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(cw) * h; ++i) {
      fa.data[i][0] = fa.data[i][0] * fa.data[i][0] + fa.data[i][1] * fa.data[i][1];
      fa.data[i][1] = 0;
    }
  } else {
    std::copy(b.begin(), b.end(), real.data);
    fftwf_execute_dft_r2c(forward.plan, real.data, fb.data);
    for (std::size_t i = 0; i < static_cast<std::size_t>(cw) * h; ++i) {
      const std::complex<float> x(fa.data[i][0], fa.data[i][1]), y(fb.data[i][0], fb.data[i][1]);
      const std::complex<float> z = x * std::conj(y);
      fa.data[i][0] = z.real();
      fa.data[i][1] = z.imag();
    }
  }
  fftwf_execute_dft_c2r(backward.plan, fa.data, real.data);
  const float norm = 1.0f / (static_cast<float>(w) * h);
  std::vector<float> out(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = real.data[i] * norm;
  return out;
}

// The picture examined: the luminance, shrunk by a whole factor when large.
struct Plane {
  std::vector<float> values;
  int width = 0, height = 0;
};

Plane plane_of(const std::uint8_t* luma, int width, int height) {
  const int factor = std::max(1, (std::max(width, height) + kDetectSide - 1) / kDetectSide);
  Plane p;
  p.width = width / factor;
  p.height = height / factor;
  p.values.assign(static_cast<std::size_t>(p.width) * p.height, 0.0f);
  const float inv = 1.0f / (factor * factor);
  for (int y = 0; y < p.height; ++y) {
    for (int dy = 0; dy < factor; ++dy) {
      const std::uint8_t* row = luma + static_cast<std::size_t>(y * factor + dy) * width;
      float* dst = &p.values[static_cast<std::size_t>(y) * p.width];
      for (int x = 0; x < p.width; ++x) {
        int sum = 0;
        for (int dx = 0; dx < factor; ++dx) sum += row[x * factor + dx];
        dst[x] += sum * inv;
      }
    }
  }
  return p;
}

// Candidate tile periods from the autocorrelation of the residual: the lags
// along both axes whose correlation stands out from its neighbours, the
// strongest first, each refined with its harmonics.
std::vector<double> candidate_periods(const std::vector<float>& residual, int w, int h, int count) {
  const int pw = smooth_size(w + w / 2), ph = smooth_size(h + h / 2);
  std::vector<float> padded(static_cast<std::size_t>(pw) * ph, 0.0f);
  for (int y = 0; y < h; ++y)
    std::copy_n(&residual[static_cast<std::size_t>(y) * w], w, &padded[static_cast<std::size_t>(y) * pw]);
  const std::vector<float> auto_corr = correlate(padded, padded, pw, ph);
  const int max_lag = std::max(w, h) / 2;
  // Mean correlation per lag along each axis that is long enough for it.
  std::vector<double> line(max_lag + 1, 0.0);
  for (int lag = 1; lag <= max_lag; ++lag) {
    double sum = 0;
    int parts = 0;
    if (lag <= w / 2) {
      sum += auto_corr[lag] / (static_cast<double>(w - lag) * h);
      ++parts;
    }
    if (lag <= h / 2) {
      sum += auto_corr[static_cast<std::size_t>(lag) * pw] / (static_cast<double>(h - lag) * w);
      ++parts;
    }
    line[lag] = parts ? sum / parts : 0.0;
  }
  // The excess of each lag over its neighbourhood (the image's own correlation
  // varies slowly with the lag; the tile's is a comb of narrow peaks).
  std::vector<double> excess(max_lag + 1, 0.0);
  for (int lag = 4; lag <= max_lag; ++lag) {
    double around = 0;
    int n = 0;
    for (int d = 3; d <= 8; ++d) {
      if (lag - d >= 2) around += line[lag - d], ++n;
      if (lag + d <= max_lag) around += line[lag + d], ++n;
    }
    excess[lag] = line[lag] - (n ? around / n : 0.0);
  }
  // The strength of each period: its harmonics' excess, summed.
  auto peak_near = [&](double at, double tolerance, double* where) {
    const int lo = std::max(2, static_cast<int>(std::floor(at - tolerance)));
    const int hi = std::min(max_lag, static_cast<int>(std::ceil(at + tolerance)));
    double best = -1e300;
    for (int l = lo; l <= hi; ++l)
      if (excess[l] > best) best = excess[l], *where = l;
    return best;
  };
  std::vector<std::pair<double, double>> scored;  // (strength, period)
  for (double p = kMinPeriod; p <= max_lag; p += 0.5) {
    double sum = 0;
    int k = 1;
    for (; k * p <= max_lag && k <= 8; ++k) {
      double where;
      sum += peak_near(k * p, 0.25 * k + 0.5, &where);
    }
    scored.push_back({sum / std::sqrt(k - 1), p});
  }
  std::sort(scored.begin(), scored.end(), std::greater<>());
  std::vector<double> periods;
  for (const auto& [strength, p] : scored) {
    if (static_cast<int>(periods.size()) >= count) break;
    bool near = false;
    for (double q : periods) near |= std::fabs(q - p) < 1.5;
    if (near) continue;
    // Refine with the harmonics: the least-squares period through k * period.
    double num = 0, den = 0;
    for (int k = 1; k * p <= max_lag && k <= 8; ++k) {
      double where = k * p;
      peak_near(k * p, 0.25 * k + 0.5, &where);
      const int b = static_cast<int>(where);
      double offset = 0;
      if (b > 2 && b < max_lag) {
        const double l = line[b - 1], m = line[b], r = line[b + 1];
        if (l - 2 * m + r < 0) offset = std::clamp(0.5 * (l - r) / (l - 2 * m + r), -0.5, 0.5);
      }
      num += (b + offset) * k;
      den += static_cast<double>(k) * k;
    }
    const double refined = den > 0 ? num / den : p;
    periods.push_back(std::isfinite(refined) && std::fabs(refined - p) < 2.0 ? refined : p);
  }
  return periods;
}

// The residual folded onto one tile at a given period: the mean per tile pixel.
std::vector<float> fold(const std::vector<float>& residual, int w, int h, double period) {
  std::vector<float> sum(kTile * kTile, 0.0f);
  if (!(period >= 1.0)) return sum;  // no period at all (not a number, or below a pixel)
  const double step = kTile / period;
  std::vector<int> bin_x(w), bin_y(h);
  for (int x = 0; x < w; ++x) bin_x[x] = static_cast<int>(std::floor(x * step + 0.5)) % kTile;
  for (int y = 0; y < h; ++y) bin_y[y] = static_cast<int>(std::floor(y * step + 0.5)) % kTile;
  std::vector<int> count(kTile * kTile, 0);
  for (int y = 0; y < h; ++y) {
    const float* row = &residual[static_cast<std::size_t>(y) * w];
    float* s = &sum[bin_y[y] * kTile];
    int* n = &count[bin_y[y] * kTile];
    for (int x = 0; x < w; ++x) {
      s[bin_x[x]] += row[x];
      ++n[bin_x[x]];
    }
  }
  for (int i = 0; i < kTile * kTile; ++i) sum[i] = count[i] ? sum[i] / count[i] : 0.0f;
  return sum;
}

struct Alignment {
  double score = 0;
  int shift_x = 0, shift_y = 0;
  std::vector<float> folded;
};

Alignment align(const std::vector<float>& folded, const std::vector<float>& sync) {
  const std::vector<float> c = correlate(folded, sync, kTile, kTile);
  double mean = 0, square = 0;
  int best = 0;
  for (int i = 0; i < kTile * kTile; ++i) {
    mean += c[i];
    square += static_cast<double>(c[i]) * c[i];
    if (c[i] > c[best]) best = i;
  }
  mean /= kTile * kTile;
  const double sd = std::sqrt(std::max(1e-30, square / (kTile * kTile) - mean * mean));
  Alignment a;
  a.score = (c[best] - mean) / sd;
  a.shift_x = best % kTile;
  a.shift_y = best / kTile;
  a.folded = folded;
  return a;
}

}  // namespace

std::optional<Key> parse_key(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Key key{};
  for (int i = 0; i < 32; ++i) {
    const char c = hex[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    key[i / 2] = static_cast<std::uint8_t>(key[i / 2] | (i % 2 ? v : v << 4));
  }
  return key;
}

std::string key_hex(const Key& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Key random_key() {
  std::random_device device;
  Key key{};
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t v = device();
    for (int j = 0; j < 4; ++j) key[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  return key;
}

CodeFault code_fault(std::string_view code) {
  if (code.empty()) return CodeFault::empty;
  if (code.size() > static_cast<std::size_t>(kMaxCodeLength)) return CodeFault::too_long;
  for (char c : code) {
    if (kAlphabet.find(c) == std::string_view::npos) return CodeFault::bad_character;
  }
  return CodeFault::none;
}

std::string code_problem(std::string_view code) {
  switch (code_fault(code)) {
    case CodeFault::none:
      return "";
    case CodeFault::empty:
      return "the code is empty";
    case CodeFault::too_long:
      return "the code \"" + std::string(code) + "\" is longer than " + std::to_string(kMaxCodeLength) + " characters";
    case CodeFault::bad_character:
      return "the code \"" + std::string(code) + "\" holds a character other than A-Z, 0-9, '-' and space";
  }
  return "";
}

std::vector<std::uint8_t> message_bits(std::string_view code) {
  std::uint64_t value = 0;
  for (int i = kMaxCodeLength - 1; i >= 0; --i) {
    const int symbol = i < static_cast<int>(code.size()) ? static_cast<int>(kAlphabet.find(code[i])) + 1 : 0;
    value = value * kSymbols + symbol;
  }
  std::vector<std::uint8_t> bits(kMessageBits);
  for (int i = 0; i < kCodeBits; ++i) bits[i] = (value >> i) & 1u;
  const std::uint32_t check = checksum_bits(bits, kCodeBits);
  for (int i = 0; i < kCheckBits; ++i) bits[kCodeBits + i] = (check >> i) & 1u;
  return bits;
}

std::optional<std::string> code_of_message(const std::vector<std::uint8_t>& message) {
  if (static_cast<int>(message.size()) != kMessageBits) return std::nullopt;
  std::uint32_t check = 0;
  for (int i = 0; i < kCheckBits; ++i) check |= static_cast<std::uint32_t>(message[kCodeBits + i] & 1u) << i;
  if (check != checksum_bits(message, kCodeBits)) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < kCodeBits; ++i) value |= static_cast<std::uint64_t>(message[i] & 1u) << i;
  std::string code;
  bool ended = false;
  for (int i = 0; i < kMaxCodeLength; ++i) {
    const int symbol = static_cast<int>(value % kSymbols);
    value /= kSymbols;
    if (symbol == 0) {
      ended = true;
    } else {
      if (ended) return std::nullopt;
      code += kAlphabet[symbol - 1];
    }
  }
  if (value != 0 || code.empty()) return std::nullopt;
  return code;
}

int coded_length(int message_bits) {
  return (message_bits + kConstraint - 1) * static_cast<int>(kGenerators.size());
}

std::vector<std::uint8_t> encode_bits(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> out;
  out.reserve(coded_length(static_cast<int>(message.size())));
  unsigned reg = 0;
  const std::size_t steps = message.size() + kConstraint - 1;
  for (std::size_t i = 0; i < steps; ++i) {
    const unsigned bit = i < message.size() ? (message[i] & 1u) : 0u;
    reg = ((reg << 1) | bit) & ((1u << kConstraint) - 1);
    for (unsigned g : kGenerators) out.push_back(static_cast<std::uint8_t>(parity(reg & g)));
  }
  return out;
}

std::vector<std::uint8_t> decode_bits(const std::vector<float>& soft, int message_bits) {
  const int steps = message_bits + kConstraint - 1;
  const int n = static_cast<int>(kGenerators.size());
  if (static_cast<int>(soft.size()) != steps * n) throw std::invalid_argument("wrong number of soft values");
  // The state: the last kConstraint-1 input bits, the newest lowest.
  std::array<std::array<int, 2>, kStates> output_of{};  // coded bits (packed) per state and input
  for (int s = 0; s < kStates; ++s) {
    for (int b = 0; b < 2; ++b) {
      const unsigned reg = (static_cast<unsigned>(s) << 1) | b;
      int packed = 0;
      for (int j = 0; j < n; ++j) packed |= parity(reg & kGenerators[j]) << j;
      output_of[s][b] = packed;
    }
  }
  constexpr double kUnreached = -1e300;
  std::vector<double> metric(kStates, kUnreached), next(kStates);
  metric[0] = 0;
  std::vector<std::array<std::uint8_t, kStates>> from(steps);  // previous state per step and state
  for (int t = 0; t < steps; ++t) {
    std::fill(next.begin(), next.end(), kUnreached);
    const float* y = &soft[static_cast<std::size_t>(t) * n];
    for (int s = 0; s < kStates; ++s) {
      if (metric[s] == kUnreached) continue;
      for (int b = 0; b < (t < message_bits ? 2 : 1); ++b) {
        const int packed = output_of[s][b];
        double m = metric[s];
        for (int j = 0; j < n; ++j) m += ((packed >> j) & 1) ? y[j] : -y[j];
        const int ns = ((s << 1) | b) & (kStates - 1);
        if (m > next[ns]) {
          next[ns] = m;
          from[t][ns] = static_cast<std::uint8_t>(s);
        }
      }
    }
    metric.swap(next);
  }
  std::vector<std::uint8_t> message(message_bits);
  int state = 0;
  for (int t = steps - 1; t >= 0; --t) {
    if (t < message_bits) message[t] = static_cast<std::uint8_t>(state & 1);
    state = from[t][state];
  }
  return message;
}

std::vector<std::uint8_t> luminance(const std::uint8_t* pixels, int width, int height, int channels) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = pixels + i * channels;
    out[i] = channels >= 3 ? static_cast<std::uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000) : p[0];
  }
  return out;
}

void embed(std::uint8_t* pixels, int width, int height, int channels, std::string_view code, const Key& key,
           int strength) {
  if (code_fault(code) != CodeFault::none) throw std::invalid_argument(code_problem(code));
  if (width <= 0 || height <= 0) return;
  const Layout layout = layout_of(key);
  const std::vector<float> tile = softened(tile_of(layout, encode_bits(message_bits(code))));
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<float> plane(count);
  {
    const std::vector<std::uint8_t> luma = luminance(pixels, width, height, channels);
    std::copy(luma.begin(), luma.end(), plane.begin());
  }
  // The mask: the local mean of the high-pass magnitude.
  {
    const std::vector<float> mean = box_mean(plane, width, height, 1);
    for (std::size_t i = 0; i < count; ++i) plane[i] = std::fabs(plane[i] - mean[i]);
  }
  std::vector<float> amplitude = box_mean(plane, width, height, 3);
  plane = {};
  const int level = std::clamp(strength, kMinStrength, kMaxStrength);
  const float gain = 0.6f * (level + 2);
  double square = 0;
  for (float& a : amplitude) {
    // Fainter again where the texture is busiest: there the picture itself
    // drowns the pattern for the detector, so the budget below buys more
    // where the texture is moderate.
    const float busy = a > kBusyActivity ? kBusyActivity / a : 1.0f;
    a = gain * std::clamp((a - 0.25f) / 1.5f, 0.0f, 1.0f) * busy;
    square += static_cast<double>(a) * a;
  }
  // However textured the picture, the mark stays within a peak signal-to-noise
  // ratio of 47 dB less 0.8 dB per level (43 dB at the default): the rounding
  // to whole levels, and an encoder that quantises the marked picture
  // differently, cost up to about 3 dB more between the written files.
  const double budget = 255.0 * 255.0 / std::pow(10.0, (47.0 - 0.8 * level) / 10.0);
  const double mse = square / static_cast<double>(count);
  const float scale = mse > budget ? static_cast<float>(std::sqrt(budget / mse)) : 1.0f;
  const int colours = channels >= 3 ? 3 : 1;
  for (int y = 0; y < height; ++y) {
    const float* tile_row = &tile[(y % kTile) * kTile];
    const float* amp = &amplitude[static_cast<std::size_t>(y) * width];
    std::uint8_t* p = pixels + static_cast<std::size_t>(y) * width * channels;
    for (int x = 0, tx = 0; x < width; ++x, p += channels) {
      const float delta = amp[x] * tile_row[tx];
      if (++tx == kTile) tx = 0;
      // Whole levels: the pixel plus the rounded change.
      const int step = static_cast<int>(std::lround(scale * delta));
      if (step == 0) continue;
      for (int c = 0; c < colours; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(p[c] + step, 0, 255));
    }
  }
}

Detection detect(const std::uint8_t* luma, int width, int height, const Key& key) {
  Detection none;
  if (width < 2 * kMinPeriod || height < 2 * kMinPeriod) return none;
  const Plane plane = plane_of(luma, width, height);
  const int w = plane.width, h = plane.height;
  if (w < 2 * kMinPeriod || h < 2 * kMinPeriod) return none;
  const std::vector<float> residual = whitened(plane.values, w, h);
  // A plane without any texture carries no mark: nothing to search.
  if (std::all_of(residual.begin(), residual.end(), [](float v) { return v == 0.0f; })) return none;

  const Layout layout = layout_of(key);
  std::vector<float> sync(kTile * kTile, 0.0f);
  for (int y = 0; y < kTile; ++y)
    for (int x = 0; x < kTile; ++x) {
      const int c = (y / kCell) * kCellsPerSide + x / kCell;
      if (layout.role[c] < 0) sync[y * kTile + x] = layout.sign[c];
    }

  Detection best;
  // The candidates: the periods the autocorrelation suggests, their multiples
  // (a codec's blocks can outweigh the tile's own period, never its fold),
  // and the tile's own size (a picture checked at the size it was written).
  std::vector<double> periods = candidate_periods(residual, w, h, kCandidates);
  const double longest = std::max(w, h) / 2.0;
  const std::size_t suggested = periods.size();
  auto add = [&](double q) {
    for (double o : periods)
      if (std::fabs(o - q) < 0.002 * q) return;
    periods.push_back(q);
  };
  for (std::size_t i = 0; i < suggested; ++i)
    for (int k = 2; k <= 4 && k * periods[i] <= longest; ++k) add(k * periods[i]);
  if (kTile <= longest) add(kTile);
  // One fold at each; the best few are searched finely.
  std::vector<std::pair<double, double>> coarse;  // (score, period)
  for (double p : periods) coarse.push_back({align(fold(residual, w, h, p), sync).score, p});
  std::sort(coarse.begin(), coarse.end(), std::greater<>());
  periods.clear();
  for (std::size_t i = 0; i < coarse.size() && i < static_cast<std::size_t>(kFineSearches); ++i) {
    periods.push_back(coarse[i].second);
  }
  for (double period : periods) {
    Alignment aligned;
    for (int step = -6; step <= 6; ++step) {
      const double p = period * (1.0 + 0.001 * step);
      Alignment a = align(fold(residual, w, h, p), sync);
      if (a.score > aligned.score) aligned = std::move(a);
    }
    if (aligned.score > best.score && !best.found) best.score = aligned.score;
    if (aligned.score < kMinScore) continue;
    // The soft value of each coded bit: its cells' pixels, signed, summed.
    std::vector<float> soft(layout.coded, 0.0f);
    for (int y = 0; y < kTile; ++y)
      for (int x = 0; x < kTile; ++x) {
        const int c = (y / kCell) * kCellsPerSide + x / kCell;
        const int role = layout.role[c];
        if (role < 0) continue;
        const float v = aligned.folded[((y + aligned.shift_y) % kTile) * kTile + ((x + aligned.shift_x) % kTile)];
        soft[role] += layout.sign[c] * v;
      }
    if (auto code = code_of_message(decode_bits(soft, kMessageBits))) {
      if (!best.found || aligned.score > best.score) {
        best.found = true;
        best.code = *code;
        best.score = aligned.score;
      }
      break;
    }
  }
  return best;
}

}  // namespace trellin::processing::mark
