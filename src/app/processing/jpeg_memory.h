// libjpeg's large blocks on huge pages.
//
// libjpeg asks its system layer (jpeg_get_large and jpeg_free_large) for its
// large blocks, among them the whole-image coefficient arrays of a
// progressive file: 29 MB for each component of a 5120 x 2880 photo. This
// part defines that layer for the whole program, and with it every libjpeg
// user in the process (our reader and writer, the image library's loader):
// the same malloc and free as the library's own, and each block of at least
// 4 MB marked for transparent huge pages before the library first writes it,
// so that the kernel hands it out 2 MB at a time instead of 4 KB. The
// executables take the two functions in and export them (the link options of
// the core in src/CMakeLists.txt) so that the shared libjpeg binds to them;
// a libjpeg that does not bind to them keeps its own, and nothing else
// changes.
#pragma once

namespace trellin::processing::jpeg_memory {

// How many blocks of at least 4 MB libjpeg has had from this layer in this
// process: whether the library binds to it.
long long large_blocks_marked();

}  // namespace trellin::processing::jpeg_memory
