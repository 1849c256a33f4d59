// libFuzzer harness for the decoders of our own. Built once per target by
// bench/fuzz/run with -DTARGET_<NAME>; each run feeds one decoder.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/processing/readers/apng.h"
#include "app/processing/readers/bmp.h"
#include "app/processing/readers/dds.h"
#include "app/processing/readers/gif.h"
#include "app/processing/readers/im.h"
#include "app/processing/readers/msp.h"
#include "app/processing/readers/jpeg_shrink.h"

#if defined(TARGET_JPEG)
#include <cstdio>
#include <fstream>
#include <unistd.h>
#endif

using namespace trellin::processing::decode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
#if defined(TARGET_APNG)
    if (is_apng(bytes)) {
      ApngReader reader(bytes);
      Raster frame;
      int delay = 0;
      for (int i = 0; i < 64 && reader.next(frame, delay); ++i) {
      }
    }
#elif defined(TARGET_IM)
    if (is_im(bytes)) decode_im(bytes);
#elif defined(TARGET_MSP)
    if (is_msp(bytes)) decode_msp(bytes);
#elif defined(TARGET_JPEG)
    // The JPEG reader reads a file: the bytes go to one, and the first byte
    // picks the target size (a few pixels, within most inputs).
    static const std::string path = "/tmp/trellin_fuzz_" + std::to_string(getpid()) + ".jpg";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const int w = size ? 1 + (data[0] & 7) : 1, h = size ? 1 + ((data[0] >> 3) & 7) : 1;
    read_jpeg_shrunk(path, w, h);
#elif defined(TARGET_DDS)
    // Headers may claim any size: sizes the data cannot fill are refused first.
    if (is_dds(bytes)) decode_dds(bytes);
#elif defined(TARGET_BMP)
    if (is_own_bmp(bytes)) decode_bmp(bytes);
#elif defined(TARGET_GIF)
    // Every frame of the animation, as the pipeline reads them; screens the
    // data cannot fill are refused by giflib or by the size check.
    gif_loop_count(bytes);
    GifReader reader(bytes);
    if (static_cast<std::uint64_t>(reader.width()) * reader.height() <= (1u << 22)) {
      std::vector<std::uint8_t> frame;
      int delay = 0;
      for (int i = 0; i < 256 && reader.next(frame, delay); ++i) {
      }
    }
#else
#error "define one TARGET_*"
#endif
  } catch (const std::runtime_error&) {
    // A clean refusal is the expected outcome for most inputs.
  }
  return 0;
}
