// The header of one block on its own: whether it passes the check of a
// layout, and the time it carries. For tools that look at a recording's
// blocks without reading its frames.
#pragma once

#include <cstdint>
#include <optional>

#include "base/types.h"

namespace kestrel {

// The time of the block whose first kBlockHeaderSize bytes are `header` (in
// file byte order), read under format index 0 (calendar layout) or 1..6
// (timestamp layout, on the recorder's clock: westSeconds 0); nullopt when the
// header fails the layout's check. The same rules as the frame reader's.
std::optional<DateTime> BlockHeaderTime(const std::uint8_t* header, int formatIndex, long westSeconds = 0);

}  // namespace kestrel
