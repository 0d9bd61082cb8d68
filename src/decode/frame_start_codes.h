// The start codes inside one video frame, as a scan over its bytes meets
// them: what the frame-header parse needs to find the segments without
// scanning the frame again. The frame reader fills it while it assembles.
#pragma once

namespace kestrel {

inline constexpr int kMaxSegmentOffsets = 20;

struct FrameStartCodes {
    // Set for the frame a forward read handed out last; false after any other read.
    bool valid = false;
    // Offsets of the 00 00 01 xx that begin at byte 5 or later, whose xx lies in the
    // frame and is below F8, and that come before `stop`: all are counted, the first
    // kMaxSegmentOffsets kept.
    int segmentCount = 0;
    int segmentOffsets[kMaxSegmentOffsets] = {};
    // Offset of the xx of the first such 00 00 01 xx with xx from F8 to FD (a following
    // frame's start code inside this one); 0 when there is none.
    unsigned stop = 0;
    unsigned stopCode = 0;  // that xx
};

}  // namespace kestrel
