// Application-wide constants and the resource folder.
#pragma once

#include <string>
#include <string_view>

namespace trellin {

inline constexpr std::string_view APP_NAME = "Trellin";
// The project's VERSION in CMakeLists.txt: --version of both programs and the package.
inline constexpr std::string_view APP_VERSION = TRELLIN_VERSION;
inline constexpr std::string_view AUTHOR_NAME = "The Trellin developers";
inline constexpr std::string_view AUTHOR_URL = "https://trellin.example.org/";
inline constexpr std::string_view SUPPORT_URL = "https://trellin.example.org/support";
inline constexpr std::string_view APPDATA_DIRNAME = "trellin";
inline constexpr int MAX_PRESETS = 10;
inline constexpr std::string_view DEFAULT_SUFFIX = "_sukasi";

// Joins `rel` to the program's resource folder: the folder that holds the
// executable (the build copies assets/ beside it), or share/trellin of an
// installed program. The result is not tested for existence.
std::string resource_path(std::string_view rel);

}  // namespace trellin
