// Metadata in outputs, read back with exiftool (an implementation of its own):
// the author and copyright where each format keeps them, nothing private in
// any mode, and the text watermark's variables.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "app/processing/batch.h"
#include "app/processing/metadata.h"
#include "app/processing/processing.h"
#include "app/processing/variables.h"
#include "fixtures.h"
#include "image_support.h"
#include "test_support.h"

using namespace trellin::processing;
using trellin::config::default_preset;
using trellin::config::Preset;
namespace fs = std::filesystem;

namespace {

// Every tag exiftool finds, as "Group:Tag" -> value (numbers as numbers).
nlohmann::json exiftool(const fs::path& file) {
  const std::string cmd = "exiftool -j -a -G1 -n -q '" + file.string() + "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  return j.is_array() && !j.empty() ? j[0] : nlohmann::json::object();
}

// The tags whose names say they are private: none may reach an output.
std::vector<std::string> private_tags(const nlohmann::json& tags) {
  std::vector<std::string> found;
  for (const char* part : {"GPS", "SerialNumber", "OwnerName", "Thumbnail", "MakerNote", "PreviewImage", "City",
                           "Location"}) {
    for (auto it = tags.begin(); it != tags.end(); ++it) {
      if (it.key().find(part) != std::string::npos) found.push_back(it.key());
    }
  }
  return found;
}

// A photograph as a camera leaves it: turned (Orientation 6), with GPS,
// serial numbers, the owner's name, a maker note, a thumbnail, and XMP with
// a location; the author and copyright set.
void write_camera_jpeg(const fs::path& path) {
  test::solid(64, 48, {200, 80, 30}).jpegsave(path.c_str(), vips::VImage::option()->set("strip", true));
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(path.string());
  img->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "TestCam";
  exif["Exif.Image.Model"] = "Cam X";
  exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(6);
  exif["Exif.Image.Artist"] = "Src Artist";
  exif["Exif.Image.Copyright"] = "(c) Src";
  exif["Exif.Photo.DateTimeOriginal"] = "2024:05:06 07:08:09";
  exif["Exif.Photo.BodySerialNumber"] = "SN123";
  exif["Exif.Photo.LensSerialNumber"] = "LSN9";
  exif["Exif.Photo.CameraOwnerName"] = "Owner Z";
  exif["Exif.Photo.PixelXDimension"] = static_cast<std::uint32_t>(64);
  exif["Exif.Photo.PixelYDimension"] = static_cast<std::uint32_t>(48);
  Exiv2::DataValue note(Exiv2::undefined);
  note.read(reinterpret_cast<const Exiv2::byte*>("SECRET-MAKER-NOTE-BYTES"), 23);
  exif.add(Exiv2::ExifKey("Exif.Photo.MakerNote"), &note);
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  exif["Exif.GPSInfo.GPSLatitude"] = "35/1 36/1 0/1";
  VipsBlob* thumb = test::solid(16, 12, {0, 0, 255}).jpegsave_buffer();
  Exiv2::ExifThumb(exif).setJpegThumbnail(static_cast<const Exiv2::byte*>(thumb->area.data), thumb->area.length);
  vips_area_unref(&thumb->area);
  img->setExifData(exif);
  Exiv2::XmpData xmp;
  xmp["Xmp.dc.creator"] = "Ann X";
  xmp["Xmp.exif.GPSLatitude"] = "35,36.0N";
  xmp["Xmp.photoshop.City"] = "Tokyo";
  xmp["Xmp.Iptc4xmpCore.Location"] = "Shibuya";
  xmp["Xmp.aux.SerialNumber"] = "SN123";
  img->setXmpData(xmp);
  img->writeMetadata();
}

class Metadata : public ::testing::Test {
 protected:
  void SetUp() override {
    setup();
    src = (dir / "camera.jpg").string();
    write_camera_jpeg(src);
  }
  Preset preset(const std::string& mode, const std::string& format) const {
    Preset s = default_preset("t");
    s.set("meta_mode", mode);
    s.set("out_format", format);
    s.set("resize_px", 40);
    return s;
  }
  test::TempDir dir;
  std::string src;
};

}  // namespace

// The fixture holds what the other tests expect to see removed.
TEST_F(Metadata, TheCameraFixtureHoldsPrivateData) {
  const nlohmann::json tags = exiftool(src);
  EXPECT_EQ(tags.value("IFD0:Orientation", 0), 6);
  for (const char* key : {"GPS:GPSLatitude", "ExifIFD:SerialNumber", "ExifIFD:LensSerialNumber",
                          "ExifIFD:OwnerName", "ExifIFD:MakerNoteUnknownText", "IFD1:ThumbnailImage",
                          "XMP-photoshop:City", "XMP-exif:GPSLatitude"}) {
    EXPECT_TRUE(tags.contains(key)) << key << " in " << tags.dump();
  }
}

// Each format that carries metadata keeps the author and copyright in EXIF
// and XMP; no mode lets anything private through; "keep" keeps the rest.
TEST_F(Metadata, AuthorAndCopyrightWrittenNothingPrivate) {
  for (const char* format : {"jpg", "png", "webp", "tiff", "avif", "jxl"}) {
    for (const char* mode : {"rights", "keep"}) {
      SCOPED_TRACE(std::string(format) + " " + mode);
      Preset s = preset(mode, format);
      s.set("meta_author", "Ann Author");  // replaces the source's; the copyright stays the source's
      const fs::path out = dir / (std::string("out_") + mode + output_format(format).extension.data());
      trellin::Problem note;
      process_file(src, out.string(), s, nullptr, &note);
      EXPECT_TRUE(note.empty()) << test::english(note);
      const nlohmann::json tags = exiftool(out);
      EXPECT_EQ(tags.value("IFD0:Artist", ""), "Ann Author") << tags.dump();
      EXPECT_EQ(tags.value("IFD0:Copyright", ""), "(c) Src");
      EXPECT_EQ(tags.value("XMP-dc:Creator", ""), "Ann Author");
      EXPECT_EQ(tags.value("XMP-dc:Rights", ""), "(c) Src");
      EXPECT_EQ(private_tags(tags), std::vector<std::string>());
      EXPECT_EQ(tags.value("IFD0:Orientation", 1), 1);
      // The output is upright: 30 x 40 from a turned 64 x 48.
      if (tags.contains("ExifIFD:ExifImageWidth")) {
        EXPECT_EQ(tags["ExifIFD:ExifImageWidth"], 30);
        EXPECT_EQ(tags["ExifIFD:ExifImageHeight"], 40);
      }
      const bool keep = std::string(mode) == "keep";
      EXPECT_EQ(tags.contains("ExifIFD:DateTimeOriginal"), keep);
      EXPECT_EQ(tags.contains("IFD0:Model"), keep);
      if (std::string(format) == "tiff") {
        // TIFF keeps the EXIF in its XMP as well, where the date taken is photoshop:DateCreated.
        EXPECT_EQ(tags.contains("XMP-photoshop:DateCreated"), keep);
        EXPECT_EQ(tags.contains("XMP-tiff:Model"), keep);
      }
    }
  }
}

// A TIFF output keeps the source's EXIF as its own tags: the descriptive
// tags of the first directory there, the rest in an Exif directory, each
// value as a JPEG output (whose writer embeds the block as it is) keeps it,
// whatever its type: texts, numbers, fractions (signed, in arrays), bytes,
// and tags libtiff has no name for.
TEST_F(Metadata, TiffKeepsTheExifWhereTiffReadersLook) {
  {
    Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(src);
    img->readMetadata();
    Exiv2::ExifData& exif = img->exifData();
    exif["Exif.Image.Software"] = "Develop 2";
    exif["Exif.Image.ImageDescription"] = "A harbour at dusk";
    exif["Exif.Image.Rating"] = static_cast<std::uint16_t>(4);
    Exiv2::DataValue title(Exiv2::unsignedByte);
    title.read(reinterpret_cast<const Exiv2::byte*>("H\0a\0r\0b\0o\0u\0r\0\0\0"), 16);
    exif.add(Exiv2::ExifKey("Exif.Image.XPTitle"), &title);
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
    exif["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
    exif["Exif.Photo.ExposureBiasValue"] = Exiv2::Rational(-2, 3);
    exif["Exif.Photo.ISOSpeedRatings"] = static_cast<std::uint16_t>(400);
    exif["Exif.Photo.FocalLength"] = Exiv2::URational(35, 1);
    exif["Exif.Photo.LensModel"] = "Zoom 24-70";
    exif["Exif.Photo.LensSpecification"] = "24/1 70/1 28/10 28/10";
    exif["Exif.Photo.Flash"] = static_cast<std::uint16_t>(16);
    exif["Exif.Photo.UserComment"] = "charset=Ascii evening light";
    Exiv2::DataValue version(Exiv2::undefined);
    version.read(reinterpret_cast<const Exiv2::byte*>("0232"), 4);
    exif.add(Exiv2::ExifKey("Exif.Photo.ExifVersion"), &version);
    img->writeMetadata();
  }
  // Every IFD0 and ExifIFD tag of the JPEG output but the JPEG's own
  // resolution and sampling, with the same value in the TIFF output.
  const auto own_tags = [](const nlohmann::json& tags) {
    std::map<std::string, nlohmann::json> kept;
    for (auto it = tags.begin(); it != tags.end(); ++it) {
      const std::string& key = it.key();
      if (key.rfind("IFD0:", 0) != 0 && key.rfind("ExifIFD:", 0) != 0) continue;
      if (key.find("Resolution") != std::string::npos || key.find("YCbCr") != std::string::npos) continue;
      kept[key] = it.value();
    }
    return kept;
  };
  std::map<std::string, nlohmann::json> in_jpeg, in_tiff;
  for (const char* format : {"jpg", "tiff"}) {
    const fs::path out = dir / (std::string("out") + output_format(format).extension.data());
    process_file(src, out.string(), preset("keep", format), nullptr);
    (std::string(format) == "jpg" ? in_jpeg : in_tiff) = own_tags(exiftool(out));
  }
  for (const char* key : {"IFD0:Make", "IFD0:Model", "IFD0:Software", "IFD0:ImageDescription", "IFD0:Rating",
                          "IFD0:XPTitle", "ExifIFD:DateTimeOriginal", "ExifIFD:ExposureTime", "ExifIFD:FNumber",
                          "ExifIFD:ExposureCompensation", "ExifIFD:ISO", "ExifIFD:LensInfo", "ExifIFD:Flash",
                          "ExifIFD:UserComment", "ExifIFD:ExifVersion", "ExifIFD:ExifImageWidth"}) {
    EXPECT_TRUE(in_jpeg.contains(key)) << key;
  }
  // Numbers as numbers: a fraction in an array goes through libtiff as a
  // float (2.8 comes back as 2.799999952).
  const auto same = [](const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number() && b.is_number()) return std::abs(a.get<double>() - b.get<double>()) < 1e-6;
    if (!a.is_string() || !b.is_string()) return a == b;
    std::istringstream as(a.get<std::string>()), bs(b.get<std::string>());
    std::string x, y;
    while (as >> x) {
      if (!(bs >> y)) return false;
      char* end_x = nullptr;
      char* end_y = nullptr;
      const double dx = std::strtod(x.c_str(), &end_x), dy = std::strtod(y.c_str(), &end_y);
      const bool numbers = *end_x == '\0' && *end_y == '\0';
      if (numbers ? std::abs(dx - dy) > 1e-6 * std::max(1.0, std::abs(dx)) : x != y) return false;
    }
    return !(bs >> y);
  };
  for (const auto& [key, value] : in_jpeg) {
    ASSERT_TRUE(in_tiff.contains(key)) << key;
    EXPECT_TRUE(same(in_tiff[key], value)) << key << ": " << in_tiff[key] << " against " << value;
  }
  // Nothing private came through in the TIFF either.
  for (const auto& [key, value] : in_tiff) {
    for (const char* part : {"GPS", "Serial", "Owner", "MakerNote", "Orientation"}) {
      EXPECT_EQ(key.find(part), std::string::npos) << key;
    }
  }
  // And the picture is whole, its strips readable by an independent reader.
  const vips::VImage back = test::reread((dir / "out.tif").string());
  EXPECT_EQ(back.width(), 30);
  EXPECT_EQ(back.height(), 40);
}

// Nothing is written by default ("strip"), nor by formats that cannot
// carry metadata; an old record without the fields gives the same bytes.
TEST_F(Metadata, StripAndFormatsWithoutMetadataWriteNone) {
  for (const char* format : {"jpg", "png", "webp", "tiff", "avif", "jxl", "bmp", "gif"}) {
    SCOPED_TRACE(format);
    Preset old = preset("strip", format);
    for (const char* f : {"meta_mode", "meta_author", "meta_copyright"}) old.json().erase(f);
    const std::string ext(output_format(format).extension);
    const fs::path a = dir / ("strip" + ext), b = dir / ("old" + ext), c = dir / ("keep" + ext);
    process_file(src, a.string(), preset("strip", format), nullptr);
    process_file(src, b.string(), old, nullptr);
    EXPECT_EQ(test::read_text(a), test::read_text(b));
    if (!output_format(format).metadata) process_file(src, c.string(), preset("keep", format), nullptr);
    for (const fs::path& p : {a, c}) {
      if (!fs::exists(p)) continue;
      const nlohmann::json tags = exiftool(p);
      for (auto it = tags.begin(); it != tags.end(); ++it) {
        EXPECT_TRUE(it.key().rfind("XMP", 0) != 0 && it.key().rfind("ExifIFD", 0) != 0 &&
                    it.key() != "IFD0:Artist" && it.key() != "IFD0:Copyright")
            << p << ": " << it.key();
      }
    }
  }
}

// A valid XMP packet of `count` keywords (and the day it was taken).
static std::string many_properties(int count) {
  std::string packet =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' "
      "xmlns:exif='http://ns.adobe.com/exif/1.0/' exif:DateTimeOriginal='2024-05-06T10:00:00'><dc:subject><rdf:Bag>";
  for (int i = 0; i < count; ++i) packet += "<rdf:li>k</rdf:li>";
  return packet + "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// Metadata that cannot be read, or would take long to, fails soft: the
// output is written with what the preset gives and the note says what was
// left out. (A packet of tens of thousands of properties took a minute to
// parse; it is left out before it is parsed.)
TEST_F(Metadata, HostileMetadataIsLeftOutWithANote) {
  const std::vector<std::uint8_t> px = fixtures::fill(8, 8, 10, 20, 30, 255);
  struct Case {
    const char* name;
    std::string chunk_type;
    std::string chunk;
    bool noted;
  } cases[] = {
      {"huge XMP", "iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + "<x:xmpmeta>" + std::string(5 << 20, ' ') +
                               "</x:xmpmeta>", true},
      {"XMP of 20,000 properties in 360 KB", "iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + many_properties(20000),
       true},
      {"EXIF pointing outside itself", "eXIf", std::string("II*\0\xF0\xFF\xFF\x0F", 8) + std::string(16, '\xFF'),
       true},
      {"EXIF of nothing but noise", "eXIf", std::string(300, '\x5A'), true},
  };
  // An 8 x 8 PNG with one more chunk before its pixels.
  const auto png_with = [&](const std::string& chunk_type, const std::string& chunk) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    fixtures::be32(ihdr, 8);
    fixtures::be32(ihdr, 8);
    ihdr += std::string("\x08\x06\0\0\0", 5);
    fixtures::chunk(png, "IHDR", ihdr);
    fixtures::chunk(png, chunk_type, chunk);
    fixtures::chunk(png, "IDAT", fixtures::zrows(8, 8, px));
    fixtures::chunk(png, "IEND", "");
    return png;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / "hostile.png", out = dir / "hostile_out.jpg";
    test::write_text(in, png_with(c.chunk_type, c.chunk));
    Preset s = preset("keep", "jpg");
    s.set("meta_copyright", "(c) Ann");
    trellin::Problem note;
    process_file(in.string(), out.string(), s, nullptr, &note);
    EXPECT_EQ(!note.empty(), c.noted) << test::english(note);
    EXPECT_EQ(exiftool(out).value("IFD0:Copyright", ""), "(c) Ann");
    EXPECT_EQ(taken_date(in.string()), "");  // the day in the packet is not read either
  }
  // The same packet with fewer properties is read.
  test::write_text(dir / "fine.png",
                   png_with("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + many_properties(2000)));
  EXPECT_EQ(taken_date((dir / "fine.png").string()), "2024-05-06");
}

// The text watermark's variables give exactly the text typed out, drawn
// as a picture and stamped as an image watermark. {taken} is the EXIF date,
// else the file's modification date, as in an output name.
TEST_F(Metadata, TextVariablesDrawTheFilesValues) {
  const std::string plain = (dir / "plain.png").string();
  test::solid(30, 40, {1, 2, 3}).pngsave(plain.c_str());
  test::set_modified(plain, 2021, 3, 4);
  struct Case {
    std::string with_variables;
    std::string typed;
    std::string source;
  } cases[] = {
      {"{file} {taken}", "camera 2024-05-06", src},
      {"{file} {taken}", "plain 2021-03-04", plain},  // no EXIF: the modification date
      {"© {author} / {copyright} {width}x{height}", "© Src Artist / (c) Src 30x40", src},
      {"{{file}} {unknown}", "{file} {unknown}", src},
      {"{date}", today_iso(), src},
      {"{suffix} {n} {preset} {format}", "{suffix} {n} {preset} {format}", src},  // names' own: as typed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with_variables + " on " + c.source);
    Preset s = preset("strip", "png");
    s.set("wm_kind", "text");
    s.set("wm_size_pct", 90.0);
    s.set("wm_text", c.with_variables);
    const Image batch_wm = load_watermark(s, std::nullopt);
    process_file(c.source, (dir / "vars.png").string(), s, &batch_wm);
    const std::vector<std::uint8_t> preview = render_preview(c.source, s, &batch_wm).rgba();
    s.set("wm_text", c.typed);
    const Image typed_wm = render_text(s.wm_style());
    s.set("wm_kind", "image");
    process_file(c.source, (dir / "typed.png").string(), s, &typed_wm);
    EXPECT_EQ(test::read_text(dir / "vars.png"), test::read_text(dir / "typed.png"));
    // The preview fills them in for the previewed file as well.
    EXPECT_TRUE(preview == render_preview(c.source, s, &typed_wm).rgba());
  }
}

// A source without EXIF: {taken} is empty, and the rights come from the preset alone.
TEST_F(Metadata, SourceWithoutMetadata) {
  const fs::path plain = dir / "plain.png";
  test::solid(20, 10, {1, 2, 3}).pngsave(plain.c_str());
  EXPECT_EQ(taken_date(plain.string()), "");
  EXPECT_EQ(taken_date(src), "2024-05-06");
  Preset s = preset("rights", "webp");
  process_file(plain.string(), (dir / "plain.webp").string(), s, nullptr);
  const nlohmann::json tags = exiftool(dir / "plain.webp");
  EXPECT_FALSE(tags.contains("IFD0:Artist"));
  EXPECT_FALSE(tags.contains("XMP-dc:Creator"));
}
