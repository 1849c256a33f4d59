// TIFF writer of our own (libtiff), fed strip by strip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>
#include <functional>

#include "app/processing/writers/embedded_metadata.h"

namespace trellin::processing {

// TIFF of 8-bit RGBA: deflate with the horizontal predictor, strips of 128
// rows, unassociated alpha, resolution "no unit, 1 : 1" (the pixels are
// upright: no Orientation); of the metadata, the Artist and Copyright tags
// and the XMP packet. `rows(y, n, rgba)` fills n rows from row y, top to
// bottom. Every write is checked; a failed one throws.
void write_tiff(const std::filesystem::path& path, int width, int height,
                const std::function<void(int y, int n, std::uint8_t* rgba)>& rows,
                const EmbeddedMetadata& meta = {});

}  // namespace trellin::processing
