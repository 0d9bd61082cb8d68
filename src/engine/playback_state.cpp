/*
 * Stateless lookups that turn a state number into its panel word and a command code into a state
 * number.
 */
#include "engine/playback_state.h"

namespace kestrel {

const char* PlaybackStateWord(int state) {
    // Indexed by PlaybackState's values, so a reordered or added state must be matched here and in
    // the bound below.
    static const char* const kWords[] = {"READY", "STOP ", "PLAY ", "PLAY ", "STEPF", "STEPR", "PAUSE", "SEARCH"};
    return state >= 0 && state < 8 ? kWords[state] : "";
}

int StateForCommand(int code) {
    switch (code) {
        case kCommandPause: return static_cast<int>(PlaybackState::Pause);
        case kCommandPlay: return static_cast<int>(PlaybackState::PlayForward);
        case kCommandReverse: return static_cast<int>(PlaybackState::PlayBackward);
        case kCommandStepForward: return static_cast<int>(PlaybackState::StepForward);
        case kCommandStepBack: return static_cast<int>(PlaybackState::StepBackward);
        case kCommandSeek: return static_cast<int>(PlaybackState::Search);
        // kCommandNone also lands here; -1 matches no PlaybackState.
        default: return -1;
    }
}

}  // namespace kestrel
