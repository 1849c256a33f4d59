// Opening a TIFF file with libtiff so that its first error message is kept
// (for the user) and its warnings are silent. Include only from .cpp files.
#pragma once

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

namespace trellin::processing {

using TiffFile = std::unique_ptr<TIFF, void (*)(TIFF*)>;

// `error` must outlive the file: libtiff writes its first message there.
inline TiffFile open_tiff(const std::string& path, const char* mode, std::string* error) {
  auto keep = [](TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* message = static_cast<std::string*>(user);
    if (message->empty()) {
      char buf[512];
      std::vsnprintf(buf, sizeof buf, fmt, ap);
      *message = buf;
    }
    return 1;
  };
  auto quiet = [](TIFF*, void*, const char*, const char*, va_list) { return 1; };
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, keep, error);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, nullptr);
  TiffFile file(TIFFOpenExt(path.c_str(), mode, opts), TIFFClose);
  TIFFOpenOptionsFree(opts);
  return file;
}

}  // namespace trellin::processing
