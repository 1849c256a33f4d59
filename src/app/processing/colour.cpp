#include "app/processing/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace trellin::processing::colour {

namespace {

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

void silent(cmsContext, cmsUInt32Number, const char*) {}

cmsContext quiet_context() {
  // lcms2 reports damaged profiles through a process-wide handler; a damaged
  // profile is an expected input here, not a message for the terminal.
  static cmsContext ctx = [] {
    cmsContext c = cmsCreateContext(nullptr, nullptr);
    cmsSetLogErrorHandlerTHR(c, silent);
    return c;
  }();
  return ctx;
}

double srgb_curve(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

bool same_xyz(const cmsCIEXYZ* a, const cmsCIEXYZ* b) {
  // The tags are stored in s15.16: profiles written from the same primaries
  // by different tools differ in the last few units.
  return a && b && std::fabs(a->X - b->X) < 0.002 && std::fabs(a->Y - b->Y) < 0.002 && std::fabs(a->Z - b->Z) < 0.002;
}

const cmsTagSignature COLORANTS[] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};

// sRGB's primaries adapted to D50, as lcms2 builds them (read once: a profile
// caches the tags it reads, so a shared one is not read from several threads).
struct Primaries {
  cmsCIEXYZ xyz[3];
};
const Primaries& srgb_primaries() {
  static const Primaries primaries = [] {
    Primaries out{};
    Profile reference(cmsCreate_sRGBProfileTHR(quiet_context()));
    for (int i = 0; i < 3; ++i) out.xyz[i] = *static_cast<const cmsCIEXYZ*>(cmsReadTag(reference.get(), COLORANTS[i]));
    return out;
  }();
  return primaries;
}

// A matrix/TRC profile with sRGB's primaries and tone curves.
bool is_srgb(cmsHPROFILE p) {
  if (!cmsIsMatrixShaper(p)) return false;
  for (int i = 0; i < 3; ++i) {
    if (!same_xyz(static_cast<const cmsCIEXYZ*>(cmsReadTag(p, COLORANTS[i])), &srgb_primaries().xyz[i])) return false;
  }
  const cmsTagSignature curves[] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (cmsTagSignature tag : curves) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(p, tag));
    if (!curve) return false;
    for (int i = 0; i <= 64; ++i) {
      const double v = i / 64.0;
      // Within a fifth of an 8-bit level everywhere.
      if (std::fabs(cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(v)) - srgb_curve(v)) > 0.0008) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool needs_conversion(const void* icc, std::size_t size, Space space) {
  if (!icc || size < 132) return false;
  Profile p(cmsOpenProfileFromMemTHR(quiet_context(), icc, static_cast<cmsUInt32Number>(size)));
  if (!p) return false;
  const cmsProfileClassSignature cls = cmsGetDeviceClass(p.get());
  if (cls != cmsSigInputClass && cls != cmsSigDisplayClass && cls != cmsSigOutputClass &&
      cls != cmsSigColorSpaceClass) {
    return false;
  }
  const cmsColorSpaceSignature cs = cmsGetColorSpace(p.get());
  const bool fits = (space == Space::rgb && cs == cmsSigRgbData) || (space == Space::grey && cs == cmsSigGrayData) ||
                    (space == Space::cmyk && cs == cmsSigCmykData);
  if (!fits) return false;
  // The profile must be able to take the image to the connection space.
  if (!cmsIsIntentSupported(p.get(), INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT)) return false;
  return space != Space::rgb || !is_srgb(p.get());
}

namespace {

struct TransformCloser {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformCloser>;

// A transform from a profile to sRGB, made once per profile and format. Made
// without lcms2's one-pixel cache, so that threads can share it.
cmsHTRANSFORM transform_for(const void* icc, std::size_t size, int channels) {
  static std::mutex mu;
  static std::map<std::string, Transform> cache;
  std::string key(static_cast<const char*>(icc), size);
  key += static_cast<char>(channels);
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second.get();
  if (cache.size() >= 16) cache.clear();
  Profile in(cmsOpenProfileFromMemTHR(quiet_context(), icc, static_cast<cmsUInt32Number>(size)));
  Profile out(cmsCreate_sRGBProfileTHR(quiet_context()));
  if (!in || !out) return nullptr;
  const cmsUInt32Number format = channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_8;
  cmsHTRANSFORM t = cmsCreateTransformTHR(quiet_context(), in.get(), format, out.get(), format,
                                          INTENT_RELATIVE_COLORIMETRIC,
                                          cmsFLAGS_NOCACHE | (channels == 4 ? cmsFLAGS_COPY_ALPHA : 0));
  if (!t) return nullptr;
  return cache.emplace(std::move(key), Transform(t)).first->second.get();
}

}  // namespace

bool to_srgb(const void* icc, std::size_t size, unsigned char* pixels, std::size_t count, int channels) {
  cmsHTRANSFORM t = transform_for(icc, size, channels);
  if (!t) return false;
  // In runs, so that a picture of any size goes through.
  constexpr std::size_t RUN = 1 << 20;
  for (std::size_t done = 0; done < count; done += RUN) {
    const std::size_t n = std::min(RUN, count - done);
    unsigned char* p = pixels + done * static_cast<std::size_t>(channels);
    cmsDoTransform(t, p, p, static_cast<cmsUInt32Number>(n));
  }
  return true;
}

}  // namespace trellin::processing::colour
