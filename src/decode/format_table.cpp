/*
 * Translates format identifiers to table positions and back by exact, case-sensitive search of two
 * constant arrays, and derives playback timing from the video position and picture height.
 */
#include "decode/format_table.h"

#include "base/message.h"

namespace kestrel {

namespace {

// Position is the index, and IsHalfRateFormat tests positions 0 (KS_WREN) and 2 (KS_LARK), so
// reordering entries changes their timing.
const char* const kVideoNames[kVideoFormatCount] = {"KS_WREN",  "KS_TERN",  "KS_LARK", "KS_DOVE",
                                                    "KS_DOVE2", "KS_DOVE3", "KS_ROOK"};
// Index 0 stands for no format.
const char* const kAudioNames[7] = {nullptr, "KS_UPCM8", "KS_SPCM8", "KS_UPCM16", "KS_SPCM16", "KS_ALAW", "KS_MLAW"};

}  // namespace

const char* VideoFormatName(int index) {
    return index >= 0 && index < kVideoFormatCount ? kVideoNames[index] : nullptr;
}

const char* AudioFormatName(int index) { return index >= 1 && index <= 6 ? kAudioNames[index] : nullptr; }

int SelectVideoFormat(const std::string& identifier) {
    for (int i = 0; i < kVideoFormatCount; ++i) {
        if (identifier == kVideoNames[i]) return i;
    }
    ShowMessage("Unkown Video Format");
    // 0 is also the index of KS_WREN, so callers cannot tell a failed lookup from that match.
    return 0;
}

int SelectAudioFormat(const std::string& identifier) {
    // Starts at 1 because entry 0 is null, and comparing a std::string with a null pointer is
    // undefined.
    for (int i = 1; i <= 6; ++i) {
        if (identifier == kAudioNames[i]) return i;
    }
    ShowMessage("Unkown Audio Format");
    return 0;
}

bool IsHalfRateFormat(int videoFormatIndex) { return videoFormatIndex == 0 || videoFormatIndex == 2; }

int FrameIntervalFor(int videoFormatIndex, int pictureHeight) {
    const bool half = IsHalfRateFormat(videoFormatIndex);
    // 33333 and 16666 are 1000000 / 30 and 1000000 / 60 rounded down, so the first is one more
    // than twice the second.
    if (pictureHeight == 224) return half ? 33333 : 16666;
    return half ? 25000 : 12500;
}

}  // namespace kestrel
