// Synthetic recordings: moving test pictures per channel, key and delta
// frames, A-law tones, packed into recording blocks with the pacing that makes
// them play in real time. The output depends on the options only, so the same
// options always give the same bytes (the demo recording and test fixtures).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrel {

// 2026-01-02 03:04:05 UTC.
inline constexpr std::int64_t kSynthDefaultStart = 1767323045;

struct SynthOptions {
    int channels = 4;       // 1..16 (format index 0: 1..4; index 2, the single-channel live format: 1)
    double seconds = 10.0;  // length of the recording, > 0
    int height = 224;       // 224 or 272
    bool audio = true;
    int formatIndex = 6;     // 0..6
    int keyInterval = 30;    // frames of one channel from key frame to key frame (1: key frames only)
    double fps = 15.0;       // wanted pictures per second of each channel; the pacing rounds it
    int quantiserScale = 4;  // 1..14
    std::int64_t startTime = kSynthDefaultStart;  // stamp seconds: the recorder's clock counted from 1970
    bool detail = false;  // camera-like texture and noise over the test pictures
    std::function<void(double)> progress;         // 0..1, optional
    // Draws channel's picture at frame number `frame` instead of the test picture
    // (scenes with movement at known times); optional, not for dual pictures.
    std::function<void(int channel, int frame, int width, int height, std::uint8_t* picture)> draw;
};

// What a recording with these options contains (computed without encoding).
struct SynthPlan {
    int pacing = 0;           // block header pacing
    int frameIntervalUs = 0;  // the player's frame interval for the format and height
    int pictureStreams = 0;   // channels, or channel pairs for dual pictures (index 5)
    int framesPerStream = 0;
    double picturesPerSecond = 0;    // per picture stream, at the paced rate
    std::vector<int> audioChannels;  // channels with audio frames (timestamp layout), or {-1} for calendar audio blocks
    int samplesPerAudioFrame = 0;
};

// Checks the options; fills plan when given.
bool PlanSynthesis(const SynthOptions& options, SynthPlan* plan, std::string* error);

// Writes the recording to path; on failure no file is left behind.
bool SynthesizeRecording(const std::string& path, const SynthOptions& options, std::string* error);
// The same recording in memory.
bool SynthesizeRecordingBytes(const SynthOptions& options, std::vector<std::uint8_t>* out, std::string* error);

// One encoded key frame (delta = false) of channel's test picture at frame
// number `frame`, without a file. For format index 5 the frame is a dual
// picture of channel (left) and channel + 1 (right, absent beyond channel 16).
bool SynthesizeFrame(int channel, int frame, int formatIndex, int height, std::vector<std::uint8_t>* out,
                     std::string* error);

// The first `count` frames of one channel's stream as the recording carries
// them (key frame every keyInterval frames, delta frames between).
bool SynthesizeChannelFrames(int channel, int count, int formatIndex, int height, int keyInterval,
                             std::vector<std::vector<std::uint8_t>>* frames, std::string* error);

}  // namespace kestrel
