#include "app/processing/metadata.h"

#include <exiv2/exiv2.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "app/processing/formats.h"

namespace trellin::processing {

namespace {

// Bounds on what is read and written: an XMP packet or EXIF block beyond
// these is not carried over (a JPEG segment holds 64 KiB; no photograph's
// metadata needs more).
constexpr std::size_t MAX_BLOCK = 65000;
// A source's XMP packet larger than this, or holding more properties, is
// not parsed at all: parsing costs time growing faster than the packet.
constexpr std::size_t MAX_SOURCE_XMP = 1u << 20;
constexpr std::size_t MAX_SOURCE_XMP_PROPERTIES = 10000;

// An upper bound on the properties of a raw XMP packet: its start tags and
// the attributes inside them, counted in one pass over the bytes.
std::size_t xmp_property_bound(std::string_view packet) {
  std::size_t n = 0;
  bool in_tag = false;
  for (std::size_t i = 0; i < packet.size(); ++i) {
    const char c = packet[i];
    if (c == '<') {
      const char next = i + 1 < packet.size() ? packet[i + 1] : '/';
      in_tag = next != '/' && next != '?' && next != '!';
      n += in_tag;
    } else if (c == '>') {
      in_tag = false;
    } else if (c == '=' && in_tag) {
      ++n;
    }
  }
  return n;
}

// A source file as exiv2 reads it: mapped copy-on-write, with every raw XMP
// packet beyond the bounds blanked out first (in this process's view only),
// so that exiv2 never parses one. Packets are found by their wrapping
// element, whatever the container (in a JPEG, among the segments before
// the compressed picture, where its reader looks).
class BoundedSource {
 public:
  explicit BoundedSource(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
      data_ = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
    }
    ::close(fd);
    if (data_) blank_large_packets();
  }
  ~BoundedSource() {
    if (data_) ::munmap(data_, size_);
  }
  BoundedSource(const BoundedSource&) = delete;
  BoundedSource& operator=(const BoundedSource&) = delete;

  // exiv2's view of the file; opens the path itself when it could not be mapped.
  Exiv2::Image::AutoPtr open(const std::string& path) const {
    if (!data_) return Exiv2::ImageFactory::open(path);
    Exiv2::BasicIo::AutoPtr io(new Exiv2::MemIo(reinterpret_cast<const Exiv2::byte*>(data_), static_cast<long>(size_)));
    return Exiv2::ImageFactory::open(io);
  }
  bool blanked() const { return blanked_; }

 private:
  // Where the metadata a reader looks at ends: a JPEG's start of scan (its
  // segments come before it, the compressed picture after), else the end.
  std::size_t metadata_end() const {
    const auto* b = reinterpret_cast<const unsigned char*>(data_);
    if (size_ < 4 || b[0] != 0xFF || b[1] != 0xD8) return size_;
    std::size_t at = 2;
    while (at + 4 <= size_ && b[at] == 0xFF) {
      const unsigned char marker = b[at + 1];
      if (marker == 0xFF) {  // fill byte
        ++at;
      } else if (marker == 0xDA) {
        return at;
      } else if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        at += 2;
      } else {
        at += 2 + (static_cast<std::size_t>(b[at + 2]) << 8 | b[at + 3]);
      }
    }
    return size_;
  }

  void blank_large_packets() {
    const std::string_view all(data_, metadata_end());
    bool any = false;
    for (const auto& [open_tag, close_tag] : {std::pair<std::string_view, std::string_view>{"<x:xmpmeta", "</x:xmpmeta>"},
                                              {"<rdf:RDF", "</rdf:RDF>"}}) {
      for (std::size_t at = all.find(open_tag); at != std::string_view::npos; at = all.find(open_tag, at + 1)) {
        any = true;
        const std::size_t close = all.find(close_tag, at);
        const std::size_t end = close == std::string_view::npos ? all.size() : close + close_tag.size();
        const std::string_view packet = all.substr(at, end - at);
        if (packet.size() > MAX_SOURCE_XMP || xmp_property_bound(packet) > MAX_SOURCE_XMP_PROPERTIES) {
          std::memset(data_ + at, ' ', packet.size());
          blanked_ = true;
        }
        at = end - 1;
      }
      if (any) return;  // packets without the outer element are looked for only when there is none
    }
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool blanked_ = false;
};

std::mutex xmp_mutex;

void lock_xmp(void*, bool lock) {
  if (lock) {
    xmp_mutex.lock();
  } else {
    xmp_mutex.unlock();
  }
}

// The text of an EXIF ASCII value up to its first NUL (a Copyright may
// hold the photographer's and the editor's, NUL-separated), trimmed.
std::string ascii_of(const Exiv2::Exifdatum& d) {
  std::string v = d.toString();
  v = v.substr(0, v.find('\0'));
  const auto first = v.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return v.substr(first, v.find_last_not_of(" \t") - first + 1);
}

std::string exif_text(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  return it == exif.end() ? "" : ascii_of(*it);
}

std::string xmp_text(const Exiv2::XmpData& xmp, const char* key) {
  const auto it = xmp.findKey(Exiv2::XmpKey(key));
  if (it == xmp.end()) return "";
  const Exiv2::Value& v = it->value();
  if (v.typeId() == Exiv2::langAlt) {
    const auto& alt = static_cast<const Exiv2::LangAltValue&>(v);
    const auto def = alt.value_.find("x-default");
    if (def != alt.value_.end()) return def->second;
    return alt.value_.empty() ? "" : alt.value_.begin()->second;
  }
  return v.count() > 0 ? v.toString(0) : "";
}

// "YYYY:MM:DD ..." or "YYYY-MM-DD..." as YYYY-MM-DD; "" for anything else
// (the "0000:00:00" of cameras without a clock included).
std::string iso_date(const std::string& v) {
  if (v.size() < 10) return "";
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (v[i] < '0' || v[i] > '9') return "";
  }
  if ((v[4] != ':' && v[4] != '-') || v[7] != v[4]) return "";
  std::string d = v.substr(0, 4) + "-" + v.substr(5, 2) + "-" + v.substr(8, 2);
  const int month = std::stoi(v.substr(5, 2)), day = std::stoi(v.substr(8, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return "";
  return d;
}

// EXIF tags never written: what is private or belongs to the source's own
// pixels and file layout.
bool exif_tag_dropped(const Exiv2::Exifdatum& d) {
  const std::string group = d.groupName();
  const std::uint16_t tag = d.tag();
  if (group == "Photo") {
    switch (tag) {
      case 0x927c:  // MakerNote
      case 0xa430:  // CameraOwnerName
      case 0xa431:  // BodySerialNumber
      case 0xa435:  // LensSerialNumber
      case 0xa002:  // PixelXDimension (set anew)
      case 0xa003:  // PixelYDimension
      case 0xea1c:  // Padding
      case 0xea1d:  // OffsetSchema
      case 0xa005:  // InteroperabilityTag (structure)
      case 0x9101:  // ComponentsConfiguration (the source's pixel layout)
      case 0x9102:  // CompressedBitsPerPixel
      case 0xa001:  // ColorSpace (the output is sRGB, told by its format)
        return true;
      default:
        return false;
    }
  }
  if (group == "Iop") return false;
  if (group != "Image") return true;  // GPS, thumbnail, maker notes, sub-images: never
  // IFD0: descriptive tags are kept; the image's layout and resolution (it
  // was resized), its colour profile, embedded blocks (XMP, IPTC,
  // Photoshop), private and raw-file tags are not.
  switch (tag) {
    case 0x010e:  // ImageDescription
    case 0x010f:  // Make
    case 0x0110:  // Model
    case 0x0131:  // Software
    case 0x0132:  // DateTime
    case 0x013b:  // Artist
    case 0x8298:  // Copyright
    case 0x9c9b:  // XPTitle
    case 0x9c9c:  // XPComment
    case 0x9c9d:  // XPAuthor
    case 0x9c9e:  // XPKeywords
    case 0x9c9f:  // XPSubject
    case 0x4746:  // Rating
    case 0x4749:  // RatingPercent
      return false;
    default:
      return true;
  }
}

// XMP properties never written: location, serial numbers, the owner's
// name, thumbnails, the source's orientation and sizes.
bool xmp_key_dropped(const std::string& key) {
  static const char* const parts[] = {"GPS", "Location", "SerialNumber", "OwnerName", "Thumbnail", "xmpGImg"};
  for (const char* p : parts) {
    if (key.find(p) != std::string::npos) return true;
  }
  static const char* const keys[] = {
      "Xmp.photoshop.City",       "Xmp.photoshop.State",     "Xmp.photoshop.Country",
      "Xmp.Iptc4xmpCore.CountryCode", "Xmp.tiff.Orientation", "Xmp.tiff.ImageWidth",
      "Xmp.tiff.ImageLength",     "Xmp.exif.PixelXDimension", "Xmp.exif.PixelYDimension",
      "Xmp.photoshop.ICCProfile", "Xmp.tiff.NativeDigest",   "Xmp.exif.NativeDigest",
  };
  for (const char* k : keys) {
    if (key.rfind(k, 0) == 0) return true;
  }
  return false;
}

// Keeps the properties `pred` does not pick, in their order (in one pass:
// erasing one by one costs the square of their number).
template <typename Pred>
void erase_if(Exiv2::XmpData& xmp, Pred pred) {
  Exiv2::XmpData kept;
  for (const Exiv2::Xmpdatum& d : xmp) {
    if (!pred(d)) kept.add(d);
  }
  xmp = kept;
}

// Sets the author and copyright; one that is empty is not written at all
// (a source's blank Artist included).
void set_rights_exif(Exiv2::ExifData& exif, const std::string& author, const std::string& copyright) {
  for (const auto& [key, value] : {std::pair{"Exif.Image.Artist", &author}, {"Exif.Image.Copyright", &copyright}}) {
    if (!value->empty()) {
      exif[key] = *value;
    } else if (const auto it = exif.findKey(Exiv2::ExifKey(key)); it != exif.end()) {
      exif.erase(it);
    }
  }
}

void set_rights_xmp(Exiv2::XmpData& xmp, const std::string& author, const std::string& copyright) {
  if (!author.empty()) {
    erase_if(xmp, [](const Exiv2::Xmpdatum& d) { return d.key().rfind("Xmp.dc.creator", 0) == 0; });
    Exiv2::XmpArrayValue creator(Exiv2::xmpSeq);
    creator.read(author);
    xmp.add(Exiv2::XmpKey("Xmp.dc.creator"), &creator);
  }
  if (!copyright.empty()) {
    erase_if(xmp, [](const Exiv2::Xmpdatum& d) { return d.key().rfind("Xmp.dc.rights", 0) == 0; });
    Exiv2::LangAltValue rights;
    rights.value_["x-default"] = copyright;
    xmp.add(Exiv2::XmpKey("Xmp.dc.rights"), &rights);
  }
}

std::string encode_exif(const Exiv2::ExifData& exif) {
  if (exif.empty()) return "";
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  return std::string(blob.begin(), blob.end());
}

std::string encode_xmp(const Exiv2::XmpData& xmp) {
  if (xmp.empty()) return "";
  std::string packet;
  if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0) {
    throw std::runtime_error("cannot write the XMP metadata");
  }
  // Without the toolkit's padding (room for editing in place, which an
  // output file does not need).
  const size_t end = packet.rfind("<?xpacket end=");
  if (end != std::string::npos) {
    const size_t last = packet.find_last_not_of(" \n", end - 1);
    if (last != std::string::npos) return packet.substr(0, last + 1) + "\n" + packet.substr(end);
  }
  return packet;
}

}  // namespace

struct SourceMetadata::Impl {
  Exiv2::ExifData exif;
  Exiv2::XmpData xmp;
};

SourceMetadata::SourceMetadata() = default;
SourceMetadata::~SourceMetadata() = default;
SourceMetadata::SourceMetadata(SourceMetadata&&) noexcept = default;
SourceMetadata& SourceMetadata::operator=(SourceMetadata&&) noexcept = default;

void setup_metadata() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(nullptr);
    Exiv2::XmpParser::initialize(lock_xmp, nullptr);
    Exiv2::enableBMFF(true);
  });
}

MetaChoice meta_choice(const config::Preset& s) {
  MetaChoice c;
  if (s.equals(config::Field::meta_mode, "rights")) c.mode = MetaMode::rights;
  if (s.equals(config::Field::meta_mode, "keep")) c.mode = MetaMode::keep;
  c.author = s.text_or(config::Field::meta_author, "");
  c.copyright = s.text_or(config::Field::meta_copyright, "");
  return c;
}

SourceMetadata read_metadata(const std::string& path, const InputFormat& format) {
  SourceMetadata out;
  if (!format.metadata) return out;
  setup_metadata();
  out.impl = std::make_unique<SourceMetadata::Impl>();
  try {
    const BoundedSource source(path);
    Exiv2::Image::AutoPtr image = source.open(path);
    if (!image.get()) return out;
    image->readMetadata();
    out.impl->exif = image->exifData();
    if (source.blanked() || image->xmpPacket().size() > MAX_SOURCE_XMP) {
      out.problem = {"fail_meta_xmp_large", {}};
    } else {
      out.impl->xmp = image->xmpData();
    }
  } catch (const std::exception& e) {
    out.impl = std::make_unique<SourceMetadata::Impl>();
    out.problem = {"fail_meta_unreadable", {}, e.what()};
    return out;
  }
  const Exiv2::ExifData& exif = out.impl->exif;
  const Exiv2::XmpData& xmp = out.impl->xmp;
  out.author = exif_text(exif, "Exif.Image.Artist");
  if (out.author.empty()) out.author = xmp_text(xmp, "Xmp.dc.creator");
  out.copyright = exif_text(exif, "Exif.Image.Copyright");
  if (out.copyright.empty()) out.copyright = xmp_text(xmp, "Xmp.dc.rights");
  out.taken = iso_date(exif_text(exif, "Exif.Photo.DateTimeOriginal"));
  if (out.taken.empty()) out.taken = iso_date(xmp_text(xmp, "Xmp.exif.DateTimeOriginal"));
  CameraData& cam = out.camera;
  cam.make = exif_text(exif, "Exif.Image.Make");
  cam.model = exif_text(exif, "Exif.Image.Model");
  cam.lens = exif_text(exif, "Exif.Photo.LensModel");
  // A number of EXIF, rational or whole; 0 when the photo does not say.
  auto number = [&](const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() || it->count() == 0 ? 0.0 : static_cast<double>(it->toFloat(0));
  };
  cam.focal = focal_text(number("Exif.Photo.FocalLength"));
  cam.aperture = aperture_text(number("Exif.Photo.FNumber"));
  cam.shutter = shutter_text(number("Exif.Photo.ExposureTime"));
  cam.iso = iso_text(number("Exif.Photo.ISOSpeedRatings"));
  return out;
}

std::string written_author(const SourceMetadata& src, const MetaChoice& choice) {
  return choice.author.empty() ? src.author : choice.author;
}

std::string written_copyright(const SourceMetadata& src, const MetaChoice& choice) {
  return choice.copyright.empty() ? src.copyright : choice.copyright;
}

EmbeddedMetadata build_metadata(const SourceMetadata& src, const MetaChoice& choice, int width, int height,
                                bool exif_as_xmp) {
  EmbeddedMetadata out;
  if (choice.mode == MetaMode::strip) return out;
  out.artist = written_author(src, choice);
  out.copyright = written_copyright(src, choice);
  out.problem = src.problem;
  auto rights_only = [&] {
    Exiv2::ExifData exif;
    set_rights_exif(exif, out.artist, out.copyright);
    Exiv2::XmpData xmp;
    set_rights_xmp(xmp, out.artist, out.copyright);
    out.exif = exif_as_xmp ? "" : encode_exif(exif);
    out.xmp = encode_xmp(xmp);
  };
  try {
    if (choice.mode == MetaMode::rights || !src.impl) {
      rights_only();
      return out;
    }
    Exiv2::ExifData exif;
    for (const Exiv2::Exifdatum& d : src.impl->exif) {
      if (!exif_tag_dropped(d)) exif.add(d);
    }
    const bool sized = src.impl->exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension")) != src.impl->exif.end();
    if (sized) {
      exif["Exif.Photo.PixelXDimension"] = static_cast<std::uint32_t>(width);
      exif["Exif.Photo.PixelYDimension"] = static_cast<std::uint32_t>(height);
    }
    set_rights_exif(exif, out.artist, out.copyright);
    Exiv2::XmpData xmp;
    for (const Exiv2::Xmpdatum& d : src.impl->xmp) {
      if (!xmp_key_dropped(d.key())) xmp.add(d);
    }
    if (exif_as_xmp) {
      // The EXIF goes into the XMP's exif: and tiff: properties too.
      Exiv2::XmpData from_exif;
      Exiv2::copyExifToXmp(exif, from_exif);
      for (const Exiv2::Xmpdatum& d : from_exif) {
        if (!xmp_key_dropped(d.key()) && xmp.findKey(Exiv2::XmpKey(d.key())) == xmp.end()) xmp.add(d);
      }
    }
    set_rights_xmp(xmp, out.artist, out.copyright);
    out.exif = encode_exif(exif);
    out.xmp = encode_xmp(xmp);
    if (out.xmp.size() > MAX_BLOCK) {
      // Edit histories are what grows: without them, or else the rights only.
      erase_if(xmp, [](const Exiv2::Xmpdatum& d) {
        const std::string k = d.key();
        return k.rfind("Xmp.xmpMM.History", 0) == 0 || k.rfind("Xmp.photoshop.DocumentAncestors", 0) == 0;
      });
      out.xmp = encode_xmp(xmp);
    }
    if (out.exif.size() > MAX_BLOCK || out.xmp.size() > MAX_BLOCK) {
      rights_only();
      out.problem = {"fail_meta_large", {}};
    }
  } catch (const std::exception& e) {
    out.exif.clear();
    out.xmp.clear();
    out.problem = {"fail_meta_write", {}, e.what()};
  }
  return out;
}

SourceMetadata read_metadata_by_content(const std::string& path) {
  // The format by content is the image library's business; exiv2 knows the
  // formats that carry EXIF by their first bytes too.
  static const InputFormat any_format = [] {
    InputFormat f;
    f.metadata = true;
    return f;
  }();
  return read_metadata(path, any_format);
}

std::string taken_date(const std::string& path) { return read_metadata_by_content(path).taken; }

CameraData camera_data(const std::string& path) { return read_metadata_by_content(path).camera; }

}  // namespace trellin::processing
