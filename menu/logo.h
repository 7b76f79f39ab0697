// The maker's logo that the program shows when it closes: a PNG picture built into it.
#pragma once

#include <cstddef>

namespace menu {

extern const unsigned char kLogoPng[];
extern const size_t kLogoPngSize;

}  // namespace menu
