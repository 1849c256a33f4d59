// The streaming Lanczos-3 shrink of the JPEG reader that reads straight to size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trellin::processing {

// The taps of a Lanczos-3 shrink of a line of src_len pixels to dst_len:
// for output i, count[i] weights from weights[offset[i]] over the source
// pixels from first[i] on.
struct LanczosTaps {
  std::vector<int> first, count;
  std::vector<float> weights;
  std::vector<int> offset;
};
LanczosTaps lanczos_taps(int src_len, int dst_len);

// The same taps for outputs two at a time (2j and 2j + 1): count[j] taps from
// first_a[j] and first_b[j], their weights eight floats a tap (four for
// each), the shorter kernel's last ones zero.
struct PairedTaps {
  std::vector<int> first_a, first_b, count, offset;
  std::vector<float> weights;
};
PairedTaps paired_taps(const LanczosTaps& t);

// Straight-alpha RGBA pixels of w x h shrunk to dst_w x dst_h (each at most
// its source side, at least 1) with the same kernel, the colours weighted by
// their alpha: for a small picture, such as the text of a frame's strip,
// without the image library's pipeline.
std::vector<std::uint8_t> shrink_rgba(const std::uint8_t* px, int w, int h, int dst_w, int dst_h);

// Shrinks an image with a Lanczos-3 filter while its rows arrive one after
// another, holding only the source rows the filter spans (a ring of them).
// Rows come in as RGB (three bytes a pixel) and go out as opaque RGBA (the
// picture's layout further on, with no pass to add the alpha). Each output
// row is computed once its last source row is in: down the columns, each
// sum kept in a register over all its rows, then across.
class RowShrinker {
 public:
  // Both target sides must be at least 1 and at most the source's. A reader
  // that writes up to `batch` rows at a time into the ring gets room for them.
  RowShrinker(int src_w, int src_h, int dst_w, int dst_h, int batch = 1);
  RowShrinker(const RowShrinker&) = delete;
  RowShrinker& operator=(const RowShrinker&) = delete;

  // Takes the next source row, top to bottom.
  void push(const std::uint8_t* rgb);

  // Where the source row `k` rows past the next one (k < batch) is to be
  // written in the ring, for a reader that decodes into it; rows_written(n)
  // then takes the next n rows as pushed.
  std::uint8_t* next_row(int k = 0) { return ring_row(pushed_ + k); }
  void rows_written(int n);

  // The finished image, dst_w x dst_h x 4, once every source row was pushed.
  std::vector<std::uint8_t> take();

 private:
  void finish_row(int i);
  // Source row y in the ring.
  std::uint8_t* ring_row(int y) {
    return ring_.data() + (static_cast<std::size_t>(y) % held_) * row_len_;
  }

  int src_w_, src_h_, dst_w_, dst_h_;
  LanczosTaps h_, v_;
  PairedTaps h_pairs_;
  int pushed_ = 0;
  int next_out_ = 0;         // the first output row not yet finished
  std::size_t row_len_ = 0;  // bytes in a source row
  std::size_t held_ = 1;     // source rows in the ring: those an output row spans, and room for a batch
  std::vector<std::uint8_t> ring_;
  std::vector<const std::uint8_t*> rows_;  // the rows of the output row being computed
  std::vector<float> column_sums_;  // one output row down the columns, as floats
  std::vector<std::uint8_t> out_;
};

}  // namespace trellin::processing
