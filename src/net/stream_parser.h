// Cuts the DVR's byte stream into video frames, audio frames and control
// messages. The state survives across chunks (and across reconnections), so a
// unit may arrive split over any number of reads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/types.h"
#include "sync/frame_queue.h"

namespace kestrel {

inline constexpr std::size_t kVideoAssemblySize = 131072;
inline constexpr std::size_t kAudioAssemblySize = 4096;
inline constexpr std::size_t kControlAssemblySize = 1024;

// What a handled control message reports to the client.
enum class StreamEvent { StatusReport, ServerClose };

// The fixed stamp of network video frames: 2008-01-01 10:00:00.
DateTime NetworkFrameTime();

// What the info bytes of a live video frame tell about it: bytes 0-15 its
// date-time record, 16-17 its channel (0..15), 18-19 the word 1 when that
// time is the recorder's own (a frame stamp told it) and not the fixed stamp.
struct LiveFrameInfo {
    DateTime time;
    int channel = 0;
    bool recorderTime = false;
};
LiveFrameInfo ReadLiveFrameInfo(const std::uint8_t* info);

class StreamParser {
public:
    enum class State { Hunting, InVideo, InAudio, InControl };

    // Frames go to the two queues (either may be null: frames are then dropped).
    StreamParser(FrameQueue* videoQueue, FrameQueue* audioQueue);

    // Called on the feeding thread for every status report and server close.
    void SetEventHandler(std::function<void(StreamEvent)> handler) { handler_ = std::move(handler); }

    // Consumes one chunk. Never fails; frames that a full queue refuses are dropped.
    void Feed(const std::uint8_t* bytes, std::size_t count);

    // A new connection: frames no longer carry what an earlier frame stamp
    // told (the frame being collected keeps its own).
    void ForgetFrameStamp();

    // Status words 1 to 5 as last reported (index 0 is word 1).
    std::array<std::uint16_t, 5> StatusWords() const;

    State ParserState() const { return parserState_; }
    State PreviousState() const { return previousState_; }
    std::size_t VideoLength() const { return videoLength_; }
    std::size_t AudioLength() const { return audioLength_; }
    std::size_t ControlLength() const { return controlLength_; }

private:
    void HandleControlMessage();
    void PushVideo();
    void PushAudio();

    FrameQueue* videoQueue_;
    FrameQueue* audioQueue_;
    std::function<void(StreamEvent)> handler_;

    State parserState_ = State::Hunting;
    State previousState_ = State::Hunting;
    std::uint32_t scanWindow_ = 0xFFFFFFFFu;
    std::vector<std::uint8_t> videoBuffer_;
    std::size_t videoLength_ = 4;
    // How many of the latest bytes (up to 4) went into videoBuffer_ one after
    // another: the start code just seen, or the part of it, that the frame holds.
    std::size_t videoRecent_ = 0;
    // A byte has been collected since the frame's start code: the next video
    // start code delivers the frame (its start code alone when nothing else stayed).
    bool videoCollected_ = false;
    std::vector<std::uint8_t> audioBuffer_;
    std::size_t audioLength_ = 0;
    int audioSkip_ = 0;
    std::vector<std::uint8_t> controlBuffer_;
    std::size_t controlLength_ = 4;
    std::size_t declaredLength_ = 0;
    std::array<std::atomic<std::uint16_t>, 5> statusWords_{};
    // The info bytes of the frame being collected, and of the frames that
    // begin from now on (a frame stamp changes only these).
    std::uint8_t videoInfo_[kPacketInfoSize] = {};
    std::uint8_t nextInfo_[kPacketInfoSize] = {};
};

}  // namespace kestrel
