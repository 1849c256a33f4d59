// Text watermarks: the text rendered with Pango (through libvips) into an RGBA
// picture, which then goes through the pipeline like any watermark image.
// Emoji come from the colour font fontconfig gives Pango, in their colours.
#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>
#include <set>
#include <cmath>
#include <string>

#include "app/processing/image_ops.h"
#include "app/processing/processing.h"
#include "app/processing/variables.h"
#include "app/processing/vips_image.h"

using vips::VImage;

namespace trellin::processing {

namespace {

// Glyphs are drawn this many pixels high, so that the usual watermark sizes
// shrink the picture rather than enlarge it.
constexpr int TEXT_PX = 160;
// The outline reaches this far beyond the ink (before the watermark is sized).
constexpr double OUTLINE_PX = 7.0;

// What fontconfig knows of the installed fonts, or of the colour (emoji)
// fonts only: their families (each font's own name, sorted) and the union of
// the characters they cover (kept for the program's life).
struct FontSet {
  FcCharSet* covered = nullptr;
  std::vector<std::string> families;
};

FontSet read_fonts(bool colour_only) {
  FontSet out;
  out.covered = FcCharSetCreate();
  FcPattern* pattern = FcPatternCreate();
  if (colour_only) FcPatternAddBool(pattern, FC_COLOR, FcTrue);
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_CHARSET, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  std::set<std::string> names;
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    // A font may carry its family in several languages; the first is its own name.
    if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family) {
      names.insert(reinterpret_cast<const char*>(family));
    }
    FcCharSet* chars = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &chars) == FcResultMatch && chars) {
      FcCharSetMerge(out.covered, chars, nullptr);
    }
  }
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  out.families.assign(names.begin(), names.end());
  return out;
}

// Every installed font, read once.
const FontSet& installed_fonts() {
  static const FontSet fonts = read_fonts(false);
  return fonts;
}

const std::vector<std::string>& known_families() { return installed_fonts().families; }

// The rendered text stays within this many pixels a side and in all: a
// long line or many lines are drawn smaller (the watermark is sized by the
// size rule afterwards anyway).
constexpr double MAX_SIDE_PX = 16000;
constexpr double MAX_AREA_PX = 16e6;
// What rendering holds for each pixel of the drawn text: the ink, the
// outlined picture and its trimmed copy, with room for the blur's work.
constexpr std::uint64_t BYTES_PER_TEXT_PX = 12;

// The glyph height that keeps a text of `content` (valid UTF-8) within the
// bounds above, judged by its longest line and its line count: a glyph is at
// most about 1.2 em wide, a line 1.5 em high (the CJK fonts take 1.45).
int glyph_pixels(const std::string& content) {
  std::size_t longest = 0, line = 0, lines = 1;
  for (char c : content) {
    if (c == '\n') {
      ++lines;
      line = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      longest = std::max(longest, ++line);
    }
  }
  const double em_w = 1.2 * std::max<std::size_t>(1, longest), em_h = 1.5 * static_cast<double>(lines);
  const double px = std::min({static_cast<double>(TEXT_PX), MAX_SIDE_PX / em_w, MAX_SIDE_PX / em_h,
                              std::sqrt(MAX_AREA_PX / (em_w * em_h))});
  return std::max(4, static_cast<int>(px));
}

// Colour fonts (emoji): the characters they cover and their families, read once.
const FontSet& colour_fonts() {
  static const FontSet fonts = read_fonts(true);
  return fonts;
}

// True when Pango may draw some of `content` (valid UTF-8) from a colour
// font: the family is one, or a character beyond ASCII is one a colour font
// covers (ASCII digits, "#" and "*" turn to colour only before U+FE0F or
// U+20E3, which count themselves).
bool may_draw_in_colour(const std::string& content, const std::string& family) {
  const FontSet& fonts = colour_fonts();
  if (std::binary_search(fonts.families.begin(), fonts.families.end(), family)) return true;
  const gchar* end = content.c_str() + content.size();
  for (const gchar* p = content.c_str(); p < end; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c >= 0x80 && (c == 0xFE0F || c == 0x20E3 || FcCharSetHasChar(fonts.covered, c))) return true;
  }
  return false;
}

// How far each pixel of an RGBA rendering whose plain glyphs are in `rgb`
// is from that colour: the largest difference of a band, weighted by the
// pixel's alpha (0 for a plain glyph, but for rounding; up to 255).
VImage distance_from(const VImage& rgba, const unsigned char rgb[3]) {
  const auto larger = [](const VImage& a, const VImage& b) { return (a > b).ifthenelse(a, b); };
  std::vector<VImage> diff;
  for (int c = 0; c < 3; ++c) diff.push_back((rgba.extract_band(c).cast(VIPS_FORMAT_INT) - rgb[c]).abs());
  return larger(larger(diff[0], diff[1]), diff[2]) * rgba.extract_band(3) / 255.0;
}

// Pixels further than this from the text's colour are a colour glyph's; a
// plain glyph's pixels come within 1 (the rendering keeps straight colour in
// 8 bits). Up to PLAIN_DISTANCE a pixel is taken as plain ink, drawn in the
// text's colour exactly.
constexpr double COLOUR_DISTANCE = 8.0;
constexpr double PLAIN_DISTANCE = 2.0;

// The outline's arithmetic, as fractions of full strength: `at` of ink,
// `ao` of outline where the ink leaves room; the pixel's colour is their
// blend over their sum. Written as the library's operators compute it
// (each product by a constant a linear step), so that every byte stays.
struct Blend {
  double at, ao, alpha, divisor;
  Blend(double ink, double spread) {
    constexpr double k = 1.0 / 255.0;
    at = ink * k + 0.0;
    ao = (spread * k + 0.0) * (-1.0 * at + 1.0);
    alpha = at + ao;
    divisor = alpha > 1e-9 ? alpha : 1.0;
  }
  std::uint8_t band(double fill, double edge) const { return byte((at * fill + 0.0 + (ao * edge + 0.0)) / divisor); }
  std::uint8_t alpha_byte() const { return byte(alpha * 255.0 + 0.0); }
  static std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::rint(v), 0.0, 255.0)); }
};

// The text drawn in one colour: `ink` and its `spread` outline (w x h bytes
// each) blended into RGBA, the outline in `edge` (0 or 255).
std::vector<std::uint8_t> outlined(const std::uint8_t* ink, const std::vector<std::uint8_t>& spread, int w, int h,
                                   const unsigned char rgb[3], double edge) {
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<std::uint8_t> out(n * 4, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (ink[i] == 0 && spread[i] == 0) continue;  // nothing drawn: all zero
    const Blend b(ink[i], spread[i]);
    std::uint8_t* q = &out[i * 4];
    for (int c = 0; c < 3; ++c) q[c] = b.band(rgb[c], edge);
    q[3] = b.alpha_byte();
  }
  return out;
}

// The same for a text with colour glyphs, drawn in colour as `colour`:
// plain ink in the text's colour exactly, colour glyphs in their own.
VImage outlined_in_colour(const VImage& ink, const VImage& spread, const VImage& colour, const unsigned char rgb[3],
                          double edge, int pad) {
  VImage at = ink.cast(VIPS_FORMAT_DOUBLE) / 255.0;
  VImage ao = spread.cast(VIPS_FORMAT_DOUBLE) / 255.0 * (1.0 - at);
  VImage alpha = at + ao;
  std::vector<VImage> bands;
  VImage divisor = (alpha > 1e-9).ifthenelse(alpha, 1.0);
  const VImage drawn = colour.embed(pad, pad, ink.width(), ink.height());
  const VImage plain = distance_from(drawn, rgb) <= PLAIN_DISTANCE;
  for (int c = 0; c < 3; ++c) {
    const VImage fill = plain.ifthenelse(double(rgb[c]), drawn.extract_band(c).cast(VIPS_FORMAT_DOUBLE));
    bands.push_back((at * fill + ao * edge) / divisor);
  }
  return VImage::bandjoin(bands).bandjoin(alpha * 255.0).rint().cast(VIPS_FORMAT_UCHAR).copy_memory();
}

struct Box {
  int left = 0, top = 0, width = 0, height = 0;
};

// The box of what is drawn in `rgba` (w x h): the pixels where the median of
// the alpha of the 3 x 3 around them (the edges repeated outwards) is not
// zero, that is, where five of those nine are drawn; stray single pixels
// of antialiasing are left out. Empty when nothing is drawn.
Box drawn_box(const std::vector<std::uint8_t>& rgba, int w, int h) {
  const auto drawn = [&](int x, int y) {
    return rgba[(static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)) * 4 + 3] != 0;
  };
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  std::vector<int> column(static_cast<std::size_t>(w) + 2);  // drawn pixels of the 3 rows, by x + 1
  for (int y = 0; y < h; ++y) {
    for (int x = -1; x <= w; ++x) column[static_cast<std::size_t>(x + 1)] = drawn(x, y - 1) + drawn(x, y) + drawn(x, y + 1);
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(x) + 1;
      if (column[i - 1] + column[i] + column[i + 1] < 5) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

}  // namespace

std::vector<std::string> font_families() { return known_families(); }

Image render_text(const config::WatermarkStyle& style, int max_glyph_px) {
  setup();
  if (config::is_blank_text(style.content)) return Image();
  // Bounded before it is drawn: the cost of laying out a text grows about
  // with the square of its length.
  if (const std::string why = config::text_problem(style.content); !why.empty()) throw std::runtime_error(why);
  int glyph_px = glyph_pixels(style.content);
  double outline_px = OUTLINE_PX;
  if (max_glyph_px > 0 && max_glyph_px < glyph_px) {
    // Drawn smaller for a small place: the outline keeps its share of the glyph.
    glyph_px = std::max(4, max_glyph_px);
    outline_px = OUTLINE_PX * glyph_px / TEXT_PX;
  }
  try {
    // The text is markup to Pango: the user's "<", ">" and "&" are escaped.
    gchar* escaped = g_markup_escape_text(style.content.c_str(), -1);
    const std::string markup = escaped;
    g_free(escaped);
    // A family fontconfig does not know is taken as the default one.
    const auto& known = known_families();
    const std::string family =
        std::binary_search(known.begin(), known.end(), style.font) ? style.font : std::string(config::DEFAULT_WM_FONT);
    // "Family, size": the comma ends the family list, whatever the name holds.
    const std::string font = family + ", " + std::to_string(glyph_px) + "px";
    const auto options = [&] {
      return VImage::option()->set("font", font.c_str())->set("dpi", 72)->set("align", VIPS_ALIGN_CENTRE);
    };
    // Colour glyphs (emoji) keep their colours: where some may come, the
    // text is drawn in colour with its plain glyphs in the text's colour,
    // and that drawing is used when a glyph of it has colours of its own.
    // Any other text is drawn as one mask of ink.
    std::optional<VImage> colour;
    if (may_draw_in_colour(style.content, family)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "#%02X%02X%02X", style.rgb[0], style.rgb[1], style.rgb[2]);
      const std::string coloured = std::string("<span foreground=\"") + hex + "\">" + markup + "</span>";
      VImage drawn = VImage::text(coloured.c_str(), options()->set("rgba", true));
      if (drawn.bands() == 4 && distance_from(drawn, style.rgb).max() > COLOUR_DISTANCE) colour = drawn;
    }
    VImage ink = colour ? colour->extract_band(3) : VImage::text(markup.c_str(), options());
    // Glyphs wider than judged: refused before the outline is made. The
    // drawing in colour holds three more bytes a pixel.
    check_memory(static_cast<std::uint64_t>(ink.width() + 30) * (ink.height() + 30) *
                 (BYTES_PER_TEXT_PX + (colour ? 3 : 0)));
    const int pad = static_cast<int>(std::ceil(outline_px * 2));
    ink = ink.embed(pad, pad, ink.width() + 2 * pad, ink.height() + 2 * pad).copy_memory();
    // The outline: the ink spread by a blur and brought back to full
    // strength, soft at its edge.
    VImage blurred = ink.gaussblur(outline_px / 2.0) * 3.0;
    VImage spread = (blurred > 255.0).ifthenelse(255.0, blurred);
    const double luma = 0.2126 * style.rgb[0] + 0.7152 * style.rgb[1] + 0.0722 * style.rgb[2];
    const double edge = luma > 140 ? 0.0 : 255.0;  // dark outline for light text, light for dark
    const int w = ink.width(), h = ink.height();
    std::vector<std::uint8_t> held_ink;
    std::vector<std::uint8_t> px = colour ? pixels_of(outlined_in_colour(ink, spread, *colour, style.rgb, edge, pad))
                                          : outlined(pixels_to_read(ink, held_ink),
                                                     pixels_of(spread.cast(VIPS_FORMAT_UCHAR)), w, h, style.rgb, edge);
    // Trimmed to what is drawn.
    const Box box = drawn_box(px, w, h);
    if (box.width <= 0 || box.height <= 0) return Image();
    std::vector<std::uint8_t> trimmed(static_cast<std::size_t>(box.width) * box.height * 4);
    for (int y = 0; y < box.height; ++y) {
      std::memcpy(&trimmed[static_cast<std::size_t>(y) * box.width * 4],
                  &px[(static_cast<std::size_t>(box.top + y) * w + box.left) * 4], static_cast<std::size_t>(box.width) * 4);
    }
    return wrap(image_taking(std::move(trimmed), box.width, box.height, 4, VIPS_INTERPRETATION_sRGB));
  } catch (const vips::VError& e) {
    vips_error_clear();
    std::string detail = e.what();
    if (size_t nl = detail.find('\n'); nl != std::string::npos) detail.resize(nl);
    throw std::runtime_error("cannot render the text (" + detail + ")");
  }
}

Image load_watermark(const config::Preset& s, const std::optional<std::string>& wm_path) {
  config::WatermarkStyle style = s.wm_style();
  if (style.text) {
    // "{{" and "}}" are braces; variables are filled in for each file.
    style.content = expand_variables(style.content, [](std::string_view) { return std::nullopt; });
    return render_text(style);
  }
  return wm_path ? load_image_rgba(*wm_path) : Image();
}

std::u32string undrawable_characters(const std::string& utf8) {
  // The union of what every installed font covers.
  FcCharSet* const covered = installed_fonts().covered;
  std::u32string out;
  const gchar* p = utf8.c_str();
  const gchar* end = p + utf8.size();
  if (!g_utf8_validate(p, static_cast<gssize>(utf8.size()), nullptr)) return out;
  for (; p < end; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    // Joiners and variation selectors draw nothing of their own.
    if (g_unichar_isspace(c) || g_unichar_iscntrl(c) || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F)) continue;
    if (!FcCharSetHasChar(covered, c) && out.find(static_cast<char32_t>(c)) == std::u32string::npos) {
      out.push_back(static_cast<char32_t>(c));
    }
  }
  return out;
}

}  // namespace trellin::processing

