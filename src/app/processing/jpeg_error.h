// libjpeg's fatal errors, turned into a jump back to the caller's set-up
// point with the library's text kept. Used by our JPEG reader and writer.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace trellin::processing::jpeg_error {

struct Manager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] inline void fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<Manager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

}  // namespace trellin::processing::jpeg_error
