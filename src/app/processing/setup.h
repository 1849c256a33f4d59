// The image module's set-up, for the parts that decode or encode: called
// before the first use of the image library.
#pragma once

namespace trellin::processing {

// Initialises the image library once, silences its warnings, limits its
// decoders to the accepted formats and lifts pixel limits. Safe to call more
// than once. Throws when the library cannot start.
void setup();

}  // namespace trellin::processing
