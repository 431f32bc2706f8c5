// The version of this build, fixed when it was compiled.
#pragma once

#include <string>
#include <string_view>

namespace holt {

// The project version of the build files, such as "0.4.0".
std::string_view projectVersion();
// `git describe --tags --always --dirty` of the source tree at build time;
// empty when it was not built from a git checkout.
std::string_view gitDescription();

// "holt 0.4.0", followed by " (DESCRIPTION)" when there is a git
// description. No newline.
std::string versionLine();

}  // namespace holt
