#include "app/processing/resample.h"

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

// The first row under an output row's kernel starts its sum, the others add
// to it: the products are those of the row as floats (every byte is exact as
// a float), without a float copy of the row, and no sum is cleared between
// rows. Starting with the product instead of adding it to zero gives the same
// value (a sum of -0 and +0 differs only in its sign, which rounding to a
// byte drops).
TRELLIN_CLONES void set_scaled(float* __restrict acc, const std::uint8_t* __restrict row, float w, size_t n) {
  for (size_t k = 0; k < n; ++k) acc[k] = w * static_cast<float>(row[k]);
}

TRELLIN_CLONES void add_scaled(float* __restrict acc, const std::uint8_t* __restrict row, float w, size_t n) {
  for (size_t k = 0; k < n; ++k) acc[k] += w * static_cast<float>(row[k]);
}

TRELLIN_CLONES void horizontal(std::uint8_t* out, const float* src, int dst_w, const int* first, const int* count,
                               const int* offset, const float* weights) {
  for (int x = 0; x < dst_w; ++x) {
    v4f sum = {0, 0, 0, 0};
    const float* w = weights + offset[x];
    const float* p = src + static_cast<size_t>(first[x]) * 4;
    for (int k = 0, n = count[x]; k < n; ++k) {
      v4f px;
      std::memcpy(&px, p + static_cast<size_t>(k) * 4, sizeof px);
      sum += w[k] * px;
    }
    for (int c = 0; c < 3; ++c) {
      const float v = std::clamp(sum[c], 0.0f, 255.0f);
      out[x * 4 + c] = static_cast<std::uint8_t>(std::nearbyint(v));
    }
    out[x * 4 + 3] = 255;
  }
}

}  // namespace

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

RowShrinker::RowShrinker(int src_w, int src_h, int dst_w, int dst_h)
    : src_w_(src_w), src_h_(src_h), dst_w_(dst_w), dst_h_(dst_h) {
  if (dst_w < 1 || dst_h < 1 || dst_w > src_w || dst_h > src_h) {
    throw std::invalid_argument("RowShrinker: the target must be within the source");
  }
  h_ = lanczos_taps(src_w, dst_w);
  v_ = lanczos_taps(src_h, dst_h);
  // The most output rows that one source row contributes to: that many
  // accumulators are open at a time.
  int open = 1;
  for (int y = 0, lo = 0, hi = 0; y < src_h; ++y) {
    while (lo < dst_h && v_.first[lo] + v_.count[lo] - 1 < y) ++lo;
    while (hi < dst_h && v_.first[hi] <= y) ++hi;
    open = std::max(open, hi - lo);
  }
  // Every sum is written before it is read, so the buffer is never cleared.
  row_len_ = static_cast<size_t>(src_w) * 4;
  open_ = static_cast<size_t>(open);
  sums_.swap(spare_sums());
  if (sums_.size() < open_ * row_len_) sums_.resize(open_ * row_len_);
  out_.resize(static_cast<size_t>(dst_w) * dst_h * 4);
}

RowShrinker::~RowShrinker() {
  std::vector<float>& spare = spare_sums();
  if (sums_.capacity() > spare.capacity()) spare.swap(sums_);
}

// The buffer of sums that the last shrinker of this thread left: the next
// file of a batch finds its pages in place.
std::vector<float>& RowShrinker::spare_sums() {
  thread_local std::vector<float> spare;
  return spare;
}

void RowShrinker::push(const std::uint8_t* rgbx) {
  if (pushed_ >= src_h_) throw std::logic_error("RowShrinker: too many rows");
  const int y = pushed_++;
  const size_t n = row_len_;
  for (int i = next_out_; i < dst_h_ && v_.first[i] <= y; ++i) {
    const int j = y - v_.first[i];
    if (j >= v_.count[i]) continue;
    const float w = v_.weights[static_cast<size_t>(v_.offset[i] + j)];
    float* acc = sums_of(i);
    if (j == 0) {
      set_scaled(acc, rgbx, w, n);
    } else {
      add_scaled(acc, rgbx, w, n);
    }
  }
  while (next_out_ < dst_h_ && v_.first[next_out_] + v_.count[next_out_] - 1 <= y) {
    finish_row(next_out_, sums_of(next_out_));
    ++next_out_;
  }
}

std::vector<std::uint8_t> RowShrinker::take() {
  if (next_out_ < dst_h_) throw std::logic_error("RowShrinker: rows missing");
  return std::move(out_);
}

// The horizontal pass over one finished row of the vertical pass.
void RowShrinker::finish_row(int i, const float* acc) {
  horizontal(out_.data() + static_cast<size_t>(i) * dst_w_ * 4, acc, dst_w_, h_.first.data(),
             h_.count.data(), h_.offset.data(), h_.weights.data());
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
