// Writes a few valid seed files per target into bench/fuzz/corpus/<target>/.
#include <filesystem>
#include <fstream>

#include "../../tests/fixtures.h"
#include "app/processing/writers/jpeg.h"

namespace fs = std::filesystem;

// Each seed is assembled in memory, by the shared test fixtures or by the two DDS lambdas, and
// handed to a helper that creates the target's folder and writes the bytes unchanged. The JPEG
// seeds take another path: the program's own writer is given the file's path, so their folder is
// made first. The root comes from the first argument, or is "corpus" under the working directory.
static void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? argv[1] : "corpus";
  using fixtures::fill;
  std::vector<fixtures::ApngFrame> frames = {{4, 4, 0, 0, 1, 10, 0, 0, fill(4, 4, 255, 0, 0, 255)},
                                             {2, 2, 1, 1, 0, 0, 1, 1, fill(2, 2, 0, 0, 255, 255)},
                                             {1, 1, 0, 0, 25, 100, 2, 0, fill(1, 1, 0, 255, 0, 128)}};
  put(root / "apng" / "a", fixtures::apng(4, 4, frames, 3, true));
  put(root / "apng" / "b", fixtures::apng(4, 4, {frames[0], frames[0]}, 0, false, fill(4, 4, 1, 2, 3, 4)));
  put(root / "im" / "rgb", fixtures::im("RGB", 3, 2, std::string(18, 'a')));
  // The 768 bytes are a 256-entry table of three bytes each; the four pixels follow it.
  put(root / "im" / "lut", fixtures::im("Greyscale", 2, 2, std::string(768, 'b') + "abcd", true));
  // At one bit a pixel, 9 pixels take two bytes a row, hence four bytes for two rows.
  put(root / "im" / "bits", fixtures::im("0 1", 9, 2, "abcd"));
  put(root / "msp" / "v1", fixtures::msp(8, 2, {"\x0f", "\xf0"}, false));
  put(root / "msp" / "v2", fixtures::msp(16, 2, {"\x0f\x01", "\xf0\x02"}, true));
  std::string bmp = fixtures::bmp_header(2, 2, 24);
  bmp[2] = 70;
  // A row of two 24-bit pixels is 6 bytes, padded to 8; two rows make 16.
  bmp += std::string(16, '\x7f');
  put(root / "bmp" / "rgb24", bmp);
  // DDS: a DXT1 block, a DXT5 block, an uncompressed 16-bit picture, and
  // behind DX10 headers a BC7 block of each mode and BC6H blocks of a few.
  auto dds = [](uint32_t flags, const std::string& fourcc, uint32_t bits, const std::string& data) {
    std::string s = "DDS ";
    fixtures::le32(s, 124);
    fixtures::le32(s, 0x1007);
    fixtures::le32(s, 4);
    fixtures::le32(s, 4);
    s.append(52, '\0');
    fixtures::le32(s, 32);
    fixtures::le32(s, flags);
    // Pads a short code with zeros, so the field is four bytes even for the empty one.
    s += (fourcc + std::string(4, '\0')).substr(0, 4);
    fixtures::le32(s, bits);
    for (uint32_t m : {0xF800u, 0x07E0u, 0x001Fu, 0u}) fixtures::le32(s, m);
    s.append(20, '\0');
    return s + data;
  };
  // The length is explicit because the literal starts with a zero byte, which would otherwise end
  // it.
  put(root / "dds" / "dxt1", dds(4, "DXT1", 0, std::string("\x00\xf8\x1f\x00\xe4\x00\x00\x00", 8)));
  put(root / "dds" / "dxt5", dds(4, "DXT5", 0, std::string(16, '\x35')));
  put(root / "dds" / "rgb565", dds(0x40, "", 16, std::string(32, '\x21')));
  const auto dx10 = [&](uint32_t format, const std::string& blocks) {
    std::string head;
    for (uint32_t v : {format, 3u, 0u, 1u, 0u}) fixtures::le32(head, v);
    return dds(4, "DX10", 0, head + blocks);
  };
  std::string bc7;
  // The lowest set bit gives a BC7 block's mode: mode 3 starts with 0x08.
  for (int mode = 0; mode < 8; ++mode) bc7 += static_cast<char>(1 << mode) + std::string(15, '\x5a');
  put(root / "dds" / "bc7", dx10(98, bc7.substr(0, 16)));
  std::string bc7_modes = dx10(98, bc7);
  // Byte 12 is the low byte of the little-endian height, after the magic, size and flags.
  bc7_modes[12] = 32;  // 4 x 32: the eight blocks one under the other
  put(root / "dds" / "bc7_modes", bc7_modes);
  std::string bc6;
  for (int code : {0x00, 0x01, 0x02, 0x0E, 0x1E, 0x03, 0x0F}) bc6 += static_cast<char>(code) + std::string(15, '\xa5');
  put(root / "dds" / "bc6h_uf16", dx10(95, bc6.substr(0, 16)));
  put(root / "dds" / "bc6h_sf16", dx10(96, bc6.substr(16, 16)));
  // Small JPEGs at both chroma layouts.
  std::vector<uint8_t> rgb(40 * 24 * 3);
  // The cast wraps at 256: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  fs::create_directories(root / "jpeg");
  trellin::processing::write_jpeg(root / "jpeg" / "q85", rgb.data(), 40, 24, 85);
  trellin::processing::write_jpeg(root / "jpeg" / "q95", rgb.data(), 40, 24, 95);
  return 0;
}
