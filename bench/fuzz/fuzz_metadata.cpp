// libFuzzer target for the metadata path: a file's EXIF and XMP read with
// exiv2 and the blocks an output would carry built from them, in every mode.
// Built by bench/fuzz/run metadata; the seeds are photographs with metadata.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/processing/formats.h"
#include "app/processing/metadata.h"

using namespace trellin::processing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/dev/shm/trellin-fuzz-meta-" + std::to_string(::getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  setup_metadata();
  InputFormat any;
  any.metadata = true;
  const SourceMetadata src = read_metadata(path, any);
  for (MetaMode mode : {MetaMode::rights, MetaMode::keep}) {
    for (bool exif_as_xmp : {false, true}) {
      MetaChoice choice;
      choice.mode = mode;
      choice.author = "A";
      const EmbeddedMetadata out = build_metadata(src, choice, 100, 80, exif_as_xmp);
      if (out.exif.size() > 70000 || out.xmp.size() > 70000) __builtin_trap();  // the bounds hold
    }
  }
  return 0;
}
