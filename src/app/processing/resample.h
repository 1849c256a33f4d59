#pragma once

#include <cstdint>
#include <vector>

namespace trellin::processing {

// Shrinks an image with a Lanczos-3 filter while its rows arrive one after
// another, holding only the few rows the filter spans. Rows come in as RGBX
// (four bytes a pixel, the fourth ignored) and go out as RGB.
class RowShrinker {
 public:
  // Both target sides must be at least 1 and at most the source's.
  RowShrinker(int src_w, int src_h, int dst_w, int dst_h);

  // Takes the next source row, top to bottom.
  void push(const std::uint8_t* rgbx);

  // The finished image, dst_w x dst_h x 3, once every source row was pushed.
  std::vector<std::uint8_t> take();

 private:
  struct Taps {
    std::vector<int> first, count;
    std::vector<float> weights;  // count[i] weights for output i, from offset[i]
    std::vector<int> offset;
  };
  static Taps make_taps(int src_len, int dst_len);
  void finish_row(int i, std::vector<float>& acc);

  int src_w_, src_h_, dst_w_, dst_h_;
  Taps h_, v_;
  int pushed_ = 0;
  int next_out_ = 0;  // the first output row not yet finished
  std::vector<std::vector<float>> acc_;  // accumulators of the open output rows, ring by index
  std::vector<float> row_;               // the source row being pushed, as floats
  std::vector<std::uint8_t> out_;
};

}  // namespace trellin::processing
