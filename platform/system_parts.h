// Pieces of the user and machine calls shared by their POSIX and Windows
// versions. Included only by the platform layer.
#pragma once

#include <string>

namespace holt {

// Whether the system's resolver answers for `name` as a host (one blocking
// lookup). Each platform file has its own.
bool resolvesAsHost(const std::string& name);

}  // namespace holt
