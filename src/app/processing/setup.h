// The image module's set-up, for the parts that decode or encode: called
// before the first use of the image library.
#pragma once

namespace trellin::processing {

// Initialises the image library once, silences its warnings, limits its
// decoders to the accepted formats and lifts pixel limits. Safe to call more
// than once. Throws when the library cannot start.
void setup();

// Loads the image library's modules once: the readers and writers of HEIF
// and AVIF, JPEG XL and the formats read through ImageMagick, which the start
// leaves out. Called before the library is asked which loader reads a file,
// or for one of those formats. Safe from any thread; sets the library up
// first.
void load_library_modules();

}  // namespace trellin::processing
