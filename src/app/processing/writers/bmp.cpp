// BMP writer of our own.
#include "app/processing/writers/bmp.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/failure.h"

namespace fs = std::filesystem;

namespace trellin::processing {

namespace {

// Appends the low byte first and drops anything above 16 bits: 54 becomes the bytes 54, 0.
void put_le16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put_le32(std::string& s, unsigned long v) {
  put_le16(s, static_cast<unsigned>(v & 0xffff));
  put_le16(s, static_cast<unsigned>((v >> 16) & 0xffff));
}

}  // namespace

void write_bmp(const fs::path& path, const std::uint8_t* rgb, int w, int h) {
  // Each row is padded to a multiple of four bytes, as the format requires: a width of 5 gives 15
  // pixel bytes, and (15 + 3) & ~3 is 16.
  const size_t row = (static_cast<size_t>(w) * 3 + 3) & ~static_cast<size_t>(3);
  const unsigned long long image_size = static_cast<unsigned long long>(row) * h;
  // The size fields hold 32 bits, so this has to come before the casts below, which put_le32 would
  // cut short. It also comes before the file is opened, so a refused picture leaves an existing
  // file untouched.
  if (image_size + 54 > 0xFFFFFFFFull) throw Failed({"fail_too_large", {{"format", "BMP"}}});
  std::string header;
  header += "BM";
  put_le32(header, static_cast<unsigned long>(54 + image_size));
  put_le32(header, 0);
  put_le32(header, 54);
  put_le32(header, 40);
  put_le32(header, static_cast<unsigned long>(w));
  // A positive height declares the rows bottom-up, which the loop below must match.
  put_le32(header, static_cast<unsigned long>(h));
  put_le16(header, 1);
  put_le16(header, 24);
  put_le32(header, 0);  // BI_RGB
  put_le32(header, static_cast<unsigned long>(image_size));
  put_le32(header, 0);
  put_le32(header, 0);
  put_le32(header, 0);
  put_le32(header, 0);

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Failed({"fail_create", {{"path", path.string()}}});
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  // Zeroed once: the loop overwrites only the first w * 3 bytes, so the padding stays zero in
  // every row.
  std::vector<char> line(row, 0);
  for (int y = h - 1; y >= 0; --y) {
    const std::uint8_t* p = rgb + static_cast<size_t>(y) * w * 3;
    for (int x = 0; x < w; ++x) {
      line[x * 3 + 0] = static_cast<char>(p[x * 3 + 2]);
      line[x * 3 + 1] = static_cast<char>(p[x * 3 + 1]);
      line[x * 3 + 2] = static_cast<char>(p[x * 3 + 0]);
    }
    out.write(line.data(), static_cast<std::streamsize>(row));
  }
  // Flushed before the check, because an error met later, in the stream's destructor, would go
  // unnoticed.
  out.flush();
  if (!out) throw Failed({"fail_write", {{"path", path.string()}}});
}

}  // namespace trellin::processing
