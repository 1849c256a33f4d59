// Writes the benchmark's long animation: N frames of W x H, a fixed 256-colour
// palette, a diagonal gradient with a band that moves, 40 ms a frame, endless.
// With "sprite", the gradient stands still and a 96 x 96 square moves over it.
// No frame has a transparent index.
//   make_long_gif OUT.gif [frames] [width] [height] [sprite]
#include <gif_lib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 300;
  const int w = argc > 3 ? std::atoi(argv[3]) : 1920;
  const int h = argc > 4 ? std::atoi(argv[4]) : 1080;
  const bool sprite = argc > 5 && std::string(argv[5]) == "sprite";
  int err = 0;
  GifFileType* g = EGifOpenFileName(argv[1], false, &err);
  if (!g) return 1;
  EGifSetGifVersion(g, true);
  GifColorType colours[256];
  for (int i = 0; i < 256; ++i) colours[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i / 2),
                                              static_cast<GifByteType>((i * 7) & 255)};
  ColorMapObject* map = GifMakeMapObject(256, colours);
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  const unsigned char app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  const unsigned char loop[] = {1, 0, 0};
  EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
  EGifPutExtensionBlock(g, sizeof app, app);
  EGifPutExtensionBlock(g, sizeof loop, loop);
  EGifPutExtensionTrailer(g);
  std::vector<GifPixelType> line(w);
  for (int f = 0; f < frames; ++f) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 4;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(EGifGCBToExtension(&gcb, ext)), ext);
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    const int band = (f * 17) % w;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        int v = ((x + y) * 255 / (w + h) + (sprite ? 0 : f)) & 255;
        if (sprite) {
          const int sx = (f * 37) % (w - 96), sy = (f * 23) % (h - 96);
          if (x >= sx && x < sx + 96 && y >= sy && y < sy + 96) v = 255 - v;
        } else if (x >= band && x < band + 120) {
          v = 255 - v;
        }
        line[x] = static_cast<GifPixelType>(v);
      }
      EGifPutLine(g, line.data(), w);
    }
  }
  GifFreeMapObject(map);
  return EGifCloseFile(g, &err) == GIF_OK ? 0 : 1;
}
