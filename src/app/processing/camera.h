// The camera's data of a photo as texts for templates: {make}, {model},
// {lens}, {focal} ("35 mm"), {aperture} ("f/2.8"), {shutter} ("1/250 s",
// "2 s") and {iso} ("ISO 400"), each empty when the photo does not say (the
// variables themselves are in the registry of variables.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellin::processing {

struct CameraData {
  std::string make, model, lens, focal, aperture, shutter, iso;
};

// The formats of the numbers, from the values EXIF holds (nothing for a
// value that is zero, negative or not finite): focal length in millimetres
// ("35 mm", "4.3 mm": one decimal, dropped when it is 0), f-number ("f/2.8",
// "f/8"), exposure in seconds ("1/250 s" below a second, "2 s", "1.5 s"),
// ISO ("ISO 400").
std::string focal_text(double mm);
std::string aperture_text(double f_number);
std::string shutter_text(double seconds);
std::string iso_text(double iso);

// `tpl` filled in by `lookup`, where a variable that comes out empty takes
// the white space after it along when it stands at the start or after white
// space, and the result is trimmed: "{model}  {focal}  {iso}" with no focal
// length is "X  ISO 100", without a model "35 mm  ISO 100", never with
// spaces doubled or left at its ends.
std::string expand_tidy(std::string_view tpl,
                        const std::function<std::optional<std::string>(std::string_view)>& lookup);

}  // namespace trellin::processing
