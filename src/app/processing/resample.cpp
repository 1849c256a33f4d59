#include "app/processing/resample.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace trellin::processing {

namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

typedef float v4f __attribute__((vector_size(16)));

// The inner loops, built twice: for processors with AVX2 and for the rest.
// Neither contracts a multiply and an add into one step, so both give the
// same bits.
#define TRELLIN_CLONES __attribute__((target_clones("avx2", "default")))

// Whether the processor has AVX2, found before anything else asks.
const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

// An output row down the columns: for each of the n bytes of a row (from
// `from` on), the sum over the `count` source rows of the byte times the
// row's weight, the first product starting the sum and the rest added in
// order (each byte is exact as a float). The AVX2 form does the same steps
// eight lanes at a time, so both give the same bits.
void column_sums_plain(float* out, const std::uint8_t* const* rows, const float* weights, int count, size_t n,
                       size_t from = 0) {
  for (size_t k = from; k < n; ++k) {
    float sum = weights[0] * static_cast<float>(rows[0][k]);
    for (int r = 1; r < count; ++r) sum += weights[r] * static_cast<float>(rows[r][k]);
    out[k] = sum;
  }
}

// Eight bytes as floats.
__attribute__((target("avx2"))) inline __m256 floats(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx2"))) void column_sums_avx2(float* out, const std::uint8_t* const* rows,
                                                      const float* weights, int count, size_t n) {
  size_t k = 0;
  // Four sums at a time: each row's products go to independent additions.
  for (; k + 32 <= n; k += 32) {
    __m256 w = _mm256_set1_ps(weights[0]);
    const std::uint8_t* p = rows[0] + k;
    __m256 s0 = _mm256_mul_ps(w, floats(p)), s1 = _mm256_mul_ps(w, floats(p + 8));
    __m256 s2 = _mm256_mul_ps(w, floats(p + 16)), s3 = _mm256_mul_ps(w, floats(p + 24));
    for (int r = 1; r < count; ++r) {
      w = _mm256_set1_ps(weights[r]);
      p = rows[r] + k;
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(w, floats(p)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(w, floats(p + 8)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(w, floats(p + 16)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(w, floats(p + 24)));
    }
    _mm256_storeu_ps(out + k, s0);
    _mm256_storeu_ps(out + k + 8, s1);
    _mm256_storeu_ps(out + k + 16, s2);
    _mm256_storeu_ps(out + k + 24, s3);
  }
  for (; k + 8 <= n; k += 8) {
    __m256 s = _mm256_mul_ps(_mm256_set1_ps(weights[0]), floats(rows[0] + k));
    for (int r = 1; r < count; ++r) s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(weights[r]), floats(rows[r] + k)));
    _mm256_storeu_ps(out + k, s);
  }
  column_sums_plain(out, rows, weights, count, n, k);  // the last few bytes
}

// The form for this processor.
void column_sums(float* out, const std::uint8_t* const* rows, const float* weights, int count, size_t n) {
  if (HAS_AVX2) {
    column_sums_avx2(out, rows, weights, count, n);
  } else {
    column_sums_plain(out, rows, weights, count, n);
  }
}

// Across one row of column sums (three floats a pixel, one more readable
// past the end) into opaque RGBA bytes.
TRELLIN_CLONES void horizontal(std::uint8_t* out, const float* src, int dst_w, const int* first, const int* count,
                               const int* offset, const float* weights) {
  for (int x = 0; x < dst_w; ++x) {
    v4f sum = {0, 0, 0, 0};
    const float* w = weights + offset[x];
    const float* p = src + static_cast<size_t>(first[x]) * 3;
    for (int k = 0, n = count[x]; k < n; ++k) {
      v4f px;
      std::memcpy(&px, p + static_cast<size_t>(k) * 3, sizeof px);
      sum += w[k] * px;
    }
    for (int c = 0; c < 3; ++c) {
      const float v = std::clamp(sum[c], 0.0f, 255.0f);
      out[x * 4 + c] = static_cast<std::uint8_t>(std::nearbyint(v));
    }
    out[x * 4 + 3] = 255;
  }
}

// The products of tap k of pair j, added to its sum.
__attribute__((target("avx2"))) inline __m256 add_tap(__m256 sum, const float* src, const PairedTaps& p, int j,
                                                      int k) {
  const float* a = src + static_cast<size_t>(p.first_a[j] + k) * 3;
  const float* b = src + static_cast<size_t>(p.first_b[j] + k) * 3;
  const float* w = p.weights.data() + (static_cast<size_t>(p.offset[j]) + static_cast<size_t>(k)) * 8;
  return _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(w), _mm256_loadu2_m128(b, a)));
}

// Pair j's sums as two opaque RGBA pixels.
__attribute__((target("avx2"))) inline void store_pair(std::uint8_t* out, int j, __m256 sum) {
  sum = _mm256_min_ps(_mm256_max_ps(sum, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  alignas(32) std::int32_t v[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(v), _mm256_cvtps_epi32(sum));  // to nearest, ties to even
  std::uint8_t* q = out + static_cast<size_t>(j) * 8;
  for (int c = 0; c < 3; ++c) {
    q[c] = static_cast<std::uint8_t>(v[c]);
    q[4 + c] = static_cast<std::uint8_t>(v[4 + c]);
  }
  q[3] = q[7] = 255;
}

// The same two output pixels at a time (2j and 2j + 1, in the low and high
// halves of each vector): each pixel's products and their sum in the same
// order, the zero weights past the shorter kernel of a pair adding nothing.
__attribute__((target("avx2"))) void horizontal_avx2(std::uint8_t* out, const float* src, int dst_w,
                                                     const PairedTaps& p) {
  for (int j = 0; j < dst_w / 2; ++j) {
    __m256 sum = _mm256_setzero_ps();
    for (int k = 0; k < p.count[j]; ++k) sum = add_tap(sum, src, p, j, k);
    store_pair(out, j, sum);
  }
}

}  // namespace

PairedTaps paired_taps(const LanczosTaps& t) {
  PairedTaps p;
  const int n = static_cast<int>(t.first.size()) / 2;
  for (int j = 0; j < n; ++j) {
    const size_t a = static_cast<size_t>(2 * j), b = a + 1;
    const int count = std::max(t.count[a], t.count[b]);
    p.first_a.push_back(t.first[a]);
    p.first_b.push_back(t.first[b]);
    p.count.push_back(count);
    p.offset.push_back(static_cast<int>(p.weights.size() / 8));
    for (int k = 0; k < count; ++k) {
      const float wa = k < t.count[a] ? t.weights[static_cast<size_t>(t.offset[a] + k)] : 0.0f;
      const float wb = k < t.count[b] ? t.weights[static_cast<size_t>(t.offset[b] + k)] : 0.0f;
      p.weights.insert(p.weights.end(), 4, wa);
      p.weights.insert(p.weights.end(), 4, wb);
    }
  }
  return p;
}

// For each output pixel, the source pixels under a Lanczos-3 kernel stretched
// by the shrink factor, centred on the output pixel's centre. Taps beyond an
// edge fold onto the edge pixel; the weights add up to one.
LanczosTaps lanczos_taps(int src_len, int dst_len) {
  LanczosTaps t;
  const double ratio = static_cast<double>(src_len) / dst_len;
  const double support = 3.0 * ratio;
  std::vector<double> w;
  for (int i = 0; i < dst_len; ++i) {
    const double centre = (i + 0.5) * ratio - 0.5;
    const int lo = static_cast<int>(std::ceil(centre - support));
    const int hi = static_cast<int>(std::floor(centre + support));
    const int first = std::clamp(lo, 0, src_len - 1);
    const int last = std::clamp(hi, 0, src_len - 1);
    w.assign(static_cast<size_t>(last - first + 1), 0.0);
    double total = 0;
    for (int j = lo; j <= hi; ++j) {
      const double k = lanczos3((j - centre) / ratio);
      w[static_cast<size_t>(std::clamp(j, 0, src_len - 1) - first)] += k;
      total += k;
    }
    t.first.push_back(first);
    t.count.push_back(last - first + 1);
    t.offset.push_back(static_cast<int>(t.weights.size()));
    for (double k : w) t.weights.push_back(static_cast<float>(k / total));
  }
  return t;
}

RowShrinker::RowShrinker(int src_w, int src_h, int dst_w, int dst_h, int batch)
    : src_w_(src_w), src_h_(src_h), dst_w_(dst_w), dst_h_(dst_h) {
  if (dst_w < 1 || dst_h < 1 || dst_w > src_w || dst_h > src_h) {
    throw std::invalid_argument("RowShrinker: the target must be within the source");
  }
  h_ = lanczos_taps(src_w, dst_w);
  v_ = lanczos_taps(src_h, dst_h);
  // The ring holds the most source rows one output row spans, and the rows
  // of a batch past them: a batch written in overwrites only rows no output
  // row still needs.
  held_ = static_cast<size_t>(*std::max_element(v_.count.begin(), v_.count.end()) + std::max(batch, 1) - 1);
  row_len_ = static_cast<size_t>(src_w) * 3;
  ring_.resize(held_ * row_len_);
  rows_.resize(held_);
  h_pairs_ = paired_taps(h_);
  // Zeros past the row: the last pixel's four-float read, and the reads of
  // a pair's shorter kernel past its end.
  column_sums_.assign(row_len_ + 3 * static_cast<size_t>(*std::max_element(h_.count.begin(), h_.count.end())) + 4,
                      0.0f);
  out_.resize(static_cast<size_t>(dst_w) * dst_h * 4);
}

void RowShrinker::push(const std::uint8_t* rgb) {
  if (pushed_ >= src_h_) throw std::logic_error("RowShrinker: too many rows");
  std::memcpy(next_row(), rgb, row_len_);
  rows_written(1);
}

void RowShrinker::rows_written(int n) {
  if (n < 0 || pushed_ + n > src_h_) throw std::logic_error("RowShrinker: too many rows");
  pushed_ += n;
  while (next_out_ < dst_h_ && v_.first[next_out_] + v_.count[next_out_] <= pushed_) finish_row(next_out_++);
}

std::vector<std::uint8_t> RowShrinker::take() {
  if (next_out_ < dst_h_) throw std::logic_error("RowShrinker: rows missing");
  return std::move(out_);
}

void RowShrinker::finish_row(int i) {
  const int count = v_.count[static_cast<size_t>(i)];
  const float* weights = &v_.weights[static_cast<size_t>(v_.offset[static_cast<size_t>(i)])];
  for (int r = 0; r < count; ++r) rows_[static_cast<size_t>(r)] = ring_row(v_.first[static_cast<size_t>(i)] + r);
  column_sums(column_sums_.data(), rows_.data(), weights, count, row_len_);
  std::uint8_t* out = out_.data() + static_cast<size_t>(i) * dst_w_ * 4;
  int done = 0;
  if (HAS_AVX2) {
    horizontal_avx2(out, column_sums_.data(), dst_w_, h_pairs_);
    done = dst_w_ / 2 * 2;
  }
  horizontal(out + static_cast<size_t>(done) * 4, column_sums_.data(), dst_w_ - done, h_.first.data() + done,
             h_.count.data() + done, h_.offset.data() + done, h_.weights.data());
}

std::vector<std::uint8_t> shrink_rgba(const std::uint8_t* px, int w, int h, int dst_w, int dst_h) {
  if (dst_w < 1 || dst_h < 1 || dst_w > w || dst_h > h) {
    throw std::invalid_argument("shrink_rgba: the target must be within the source");
  }
  const LanczosTaps th = lanczos_taps(w, dst_w), tv = lanczos_taps(h, dst_h);
  // Across each row, the colours premultiplied by their alpha.
  std::vector<float> across(static_cast<std::size_t>(dst_w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = px + static_cast<std::size_t>(y) * w * 4;
    float* out = &across[static_cast<std::size_t>(y) * dst_w * 4];
    for (int x = 0; x < dst_w; ++x) {
      v4f sum = {0, 0, 0, 0};
      const float* wt = &th.weights[static_cast<std::size_t>(th.offset[x])];
      for (int k = 0; k < th.count[x]; ++k) {
        const std::uint8_t* p = row + static_cast<std::size_t>(th.first[x] + k) * 4;
        const float a = p[3] / 255.0f;
        const v4f v = {p[0] * a, p[1] * a, p[2] * a, static_cast<float>(p[3])};
        sum += wt[k] * v;
      }
      std::memcpy(out + static_cast<std::size_t>(x) * 4, &sum, sizeof sum);
    }
  }
  // Down each column, then the colours divided by the alpha again.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dst_w) * dst_h * 4);
  const auto byte = [](float v) { return static_cast<std::uint8_t>(std::nearbyint(std::clamp(v, 0.0f, 255.0f))); };
  for (int y = 0; y < dst_h; ++y) {
    const float* wt = &tv.weights[static_cast<std::size_t>(tv.offset[y])];
    for (int x = 0; x < dst_w; ++x) {
      v4f sum = {0, 0, 0, 0};
      for (int k = 0; k < tv.count[y]; ++k) {
        v4f v;
        std::memcpy(&v, &across[(static_cast<std::size_t>(tv.first[y] + k) * dst_w + x) * 4], sizeof v);
        sum += wt[k] * v;
      }
      std::uint8_t* q = &out[(static_cast<std::size_t>(y) * dst_w + x) * 4];
      const float a = std::clamp(sum[3], 0.0f, 255.0f);
      q[3] = byte(a);
      if (q[3] == 0) continue;
      for (int c = 0; c < 3; ++c) q[c] = byte(sum[c] * 255.0f / a);
    }
  }
  return out;
}

}  // namespace trellin::processing
