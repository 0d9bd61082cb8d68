// The engine's playback states, their words for the status panel, the engine
// modes and the command codes of the command slot.
#pragma once

#include <atomic>

namespace kestrel {

enum class PlaybackState : int {
    Ready = 0,
    Stop = 1,
    PlayForward = 2,
    PlayBackward = 3,
    StepForward = 4,
    StepBackward = 5,
    Pause = 6,
    Search = 7,
};

// "READY", "STOP ", "PLAY ", "PLAY ", "STEPF", "STEPR", "PAUSE", "SEARCH";
// an unknown state gives "".
const char* PlaybackStateWord(int state);

enum class EngineMode : int { Player = 1, Client = 2 };

// Codes written into the command slot.
enum CommandCode : int {
    kCommandNone = 0,
    kCommandPause = 2,
    kCommandPlay = 3,
    kCommandReverse = 4,
    kCommandStepForward = 5,
    kCommandStepBack = 6,
    kCommandSeek = 7,
};

// The state a command code moves the player to; -1 for a code that is taken
// and ignored.
int StateForCommand(int code);

// One command slot, not a queue: a later command replaces one not yet taken.
// The sender writes its parameters first, then Send(); the worker calls Take().
class CommandSlot {
public:
    void Send(int code) { pending_.store(code, std::memory_order_release); }
    // The code sent last and not taken yet, kCommandNone when there is none.
    // Taking empties the slot, so a command is never carried out twice.
    int Take() { return pending_.exchange(kCommandNone, std::memory_order_acq_rel); }
    int Peek() const { return pending_.load(std::memory_order_acquire); }

private:
    std::atomic<int> pending_{kCommandNone};
};

}  // namespace kestrel
