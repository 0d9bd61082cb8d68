/*
 * Generates recordings of test pictures and tones, either in memory or as a file. PlanSynthesis
 * checks the options and derives pacing, picture counts and audio units; Synthesizer::Run then
 * walks through the picture slots, encodes one picture per slot, puts in the audio that is due and
 * feeds everything to a BlockPacker. The two recording functions differ only in the sink that
 * takes the finished blocks. SynthesizeFrame and SynthesizeChannelFrames bypass plan and packer
 * and return bare encoded frames.
 */
#include "encode/synth.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/types.h"
#include "decode/format_table.h"
#include "decode/g711.h"
#include "encode/block_packer.h"
#include "encode/test_picture.h"
#include "encode/video_encoder.h"

namespace kestrel {

namespace {

constexpr int kWidth = VideoEncoder::kWidth;
constexpr int kHalfWidth = kWidth / 2;
// 50 ms of sound per audio frame: small enough for the player's ring, large
// enough that the 5 ms each heard frame takes off the picture pacing stays small.
constexpr int kSamplesPerAudioFrame = 800;
// Tones stay below the A-law segment that holds the codes 00 and 01, so the
// samples can never contain a start code.
constexpr double kToneAmplitude = 3000.0;
// Magnitude 4096 is where that segment begins for 16-bit samples, so a louder tone stops the
// build.
static_assert(kToneAmplitude < 4096.0);

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Channel 0 sounds at 400 Hz and channel 3 at 700 Hz. The value must stay a whole number of hertz,
// because FillTone computes the phase in integers.
int ToneFrequency(int channel) {
    return 400 + 100 * channel;
}

// Test picture of a dual frame: the left channel's half and the right
// channel's half (a neutral grey half when the right channel is absent).
void DrawDualPicture(int leftChannel, int rightChannel, bool rightAbsent, int frame, int height,
                     std::vector<std::uint8_t>& left, std::vector<std::uint8_t>& right, std::uint8_t* out) {
    DrawTestPicture(leftChannel, frame, kHalfWidth, height, left.data());
    if (rightAbsent) {
        // One fill covers both chroma planes: in 4:2:0 each has a quarter of the luma samples, so
        // together they take luma / 2 bytes.
        const std::size_t luma = static_cast<std::size_t>(kHalfWidth) * height;
        std::memset(right.data(), 16, luma);
        std::memset(right.data() + luma, 128, luma / 2);
    } else {
        DrawTestPicture(rightChannel, frame, kHalfWidth, height, right.data());
    }
    ComposeDualPicture(left.data(), right.data(), height, out);
}

// The test picture of channel at frame number `frame` through encoder; for
// format index 5 a dual picture of channel and channel + 1 (absent when that
// is not below channelCount).
bool EncodeTestPicture(VideoEncoder& encoder, int channel, int frame, bool key, int scale, int channelCount,
                       std::vector<std::uint8_t>& picture, std::vector<std::uint8_t>& left,
                       std::vector<std::uint8_t>& right, std::string* error, bool detail = false,
                       const SynthOptions* scene = nullptr) {
    const int formatIndex = encoder.FormatIndex();
    FrameSettings settings;
    settings.key = key;
    settings.quantiserScale = scale;
    // For this format the frame settings carry channel 0 whatever channel is drawn.
    settings.channel = formatIndex == KS_LARK ? 0 : channel;
    if (formatIndex == KS_DOVE3) {
        // With 5 channels the third dual picture holds channel 4 on the left, and 5 >= 5 marks its
        // right half absent.
        const bool rightAbsent = channel + 1 >= channelCount;
        DrawDualPicture(channel, channel + 1, rightAbsent, frame, encoder.Height(), left, right, picture.data());
        // An absent right half is given channel 0, so no number at or beyond channelCount reaches
        // the settings.
        settings.dualFields = {true, rightAbsent ? 0 : channel + 1, false, rightAbsent};
    } else if (scene != nullptr && scene->draw) {
        // A caller's draw function replaces the test picture for full-width frames only; dual
        // frames have taken the branch above.
        scene->draw(channel, frame, kWidth, encoder.Height(), picture.data());
    } else {
        DrawTestPicture(channel, frame, kWidth, encoder.Height(), picture.data());
    }
    // Dual pictures are composed to the full width as well.
    if (detail) AddPictureDetail(channel, frame, kWidth, encoder.Height(), picture.data());
    return encoder.EncodeFrame(picture.data(), settings, error);
}

// Runs one plan from first block to last. It keeps references to the options and the plan, so both
// must outlive it.
class Synthesizer {
public:
    Synthesizer(const SynthOptions& options, const SynthPlan& plan) : options_(options), plan_(plan) {}

    bool Run(const BlockPacker::Sink& sink, std::string* error) {
        BlockPacker packer(options_.formatIndex, sink);
        const int streams = plan_.pictureStreams;
        encoders_.clear();
        // One encoder per picture stream. All are configured before the first block is written, so
        // a refused format or height leaves the sink untouched.
        for (int s = 0; s < streams; ++s) {
            encoders_.push_back(std::make_unique<VideoEncoder>());
            if (!encoders_.back()->Configure(options_.formatIndex, options_.height, error)) return false;
        }
        picture_.assign(PictureBytes(kWidth, options_.height), 0);
        left_.assign(PictureBytes(kHalfWidth, options_.height), 0);
        right_.assign(PictureBytes(kHalfWidth, options_.height), 0);

        const bool calendar = options_.formatIndex == KS_WREN;
        // The time one picture takes in the recording. Streams share these slots in turn, so a
        // stream gets a picture every streams * tickUs.
        const std::int64_t tickUs = static_cast<std::int64_t>(plan_.pacing + 1) * plan_.frameIntervalUs;
        const std::int64_t ticks = static_cast<std::int64_t>(plan_.framesPerStream) * streams;
        const std::int64_t durationUs = ticks * tickUs;
        const int unitSamples = plan_.samplesPerAudioFrame;
        // Rounds up so that sound covers the whole duration: 16160 samples in units of 800 give
        // 16959 / 800 = 21 units. The test for no audio comes first because the plan sets
        // samplesPerAudioFrame only when there is audio.
        const std::int64_t audioUnits =
            plan_.audioChannels.empty() ? 0 : (durationUs * kBuildAudioRate / 1000000 + unitSamples - 1) / unitSamples;
        // One bit per channel from bit 0 up: 3 channels give 0x7.
        const std::uint16_t mask =
            static_cast<std::uint16_t>(options_.channels >= 16 ? 0xFFFF : (1u << options_.channels) - 1u);
        audioFrame_.assign(6 + static_cast<std::size_t>(unitSamples), 0);

        std::int64_t nextAudio = 0;
        // Start of a unit, worked out from its number and not by adding up lengths, so rounding
        // errors do not build up.
        const auto audioTimeUs = [&](std::int64_t unit) { return unit * unitSamples * 1000000 / kBuildAudioRate; };
        const auto emitAudio = [&](std::int64_t unit) {
            packer.SetHeader(options_.startTime + audioTimeUs(unit) / 1000000, mask, plan_.pacing);
            for (int channel : plan_.audioChannels) {
                // Channel -1, the calendar layout's entry, plays the tone of channel 0. Passing
                // the absolute sample number lets the tone run on smoothly from unit to unit.
                FillTone(channel < 0 ? 0 : channel, unit * unitSamples, unitSamples, audioFrame_.data() + 6);
                // Calendar audio fills a block of its own and goes without the 6-byte prefix built
                // below.
                if (calendar) {
                    if (!packer.AppendAudioBlock(audioFrame_.data() + 6)) return false;
                    continue;
                }
                audioFrame_[0] = 0x00;
                audioFrame_[1] = 0x00;
                audioFrame_[2] = 0x01;
                // The plan lists at most channels 0 to 3 here, so this byte runs from 0xFA to
                // 0xFD.
                audioFrame_[3] = static_cast<std::uint8_t>(0xFA + channel);
                // The sample count is stored high byte first: 800 becomes 0x03 0x20.
                audioFrame_[4] = static_cast<std::uint8_t>(unitSamples >> 8);
                audioFrame_[5] = static_cast<std::uint8_t>(unitSamples & 0xFF);
                if (!packer.Append(audioFrame_.data(), audioFrame_.size())) return false;
            }
            return true;
        };

        for (std::int64_t tick = 0; tick < ticks; ++tick) {
            const std::int64_t nowUs = tick * tickUs;
            // Sound that starts at or before this picture goes in ahead of it, so unit 0 precedes
            // the first picture.
            while (nextAudio < audioUnits && audioTimeUs(nextAudio) <= nowUs) {
                if (!emitAudio(nextAudio++)) return Failed(packer, error);
            }
            // Has to follow the audio loop, because emitAudio sets the header to the time of its
            // own unit.
            packer.SetHeader(options_.startTime + nowUs / 1000000, mask, plan_.pacing);
            // Streams take turns: with 3 streams, tick 7 is frame 2 of stream 1.
            const int stream = static_cast<int>(tick % streams);
            const int frame = static_cast<int>(tick / streams);
            // Returns without Failed, which would replace the encoder's message with the packer's
            // error text.
            if (!EncodePicture(stream, frame, error)) return false;
            const VideoEncoder& encoder = *encoders_[static_cast<std::size_t>(stream)];
            if (!packer.Append(encoder.FrameData(), encoder.FrameLength())) return Failed(packer, error);
            if (options_.progress) options_.progress(static_cast<double>(tick + 1) / static_cast<double>(ticks));
        }
        // Writes the units that start after the last picture's time. Progress has already reached
        // 1 by then.
        while (nextAudio < audioUnits) {
            if (!emitAudio(nextAudio++)) return Failed(packer, error);
        }
        if (!packer.Finish()) return Failed(packer, error);
        return true;
    }

private:
    static bool Failed(const BlockPacker& packer, std::string* error) {
        SetError(error, packer.Error());
        return false;
    }

    bool EncodePicture(int stream, int frame, std::string* error) {
        // A dual stream covers two neighbouring channels, so stream 1 draws channels 2 and 3.
        const int channel = options_.formatIndex == KS_DOVE3 ? 2 * stream : stream;
        // Key frames are counted per stream, so every stream begins with one.
        return EncodeTestPicture(*encoders_[static_cast<std::size_t>(stream)], channel, frame,
                                 frame % options_.keyInterval == 0, options_.quantiserScale, options_.channels,
                                 picture_, left_, right_, error, options_.detail, &options_);
    }

    static void FillTone(int channel, std::int64_t firstSample, int count, std::uint8_t* out) {
        const double pi = std::acos(-1.0);
        const std::int64_t frequency = ToneFrequency(channel);
        for (int i = 0; i < count; ++i) {
            // Whole-hertz tones: the phase is exact in integers, however long the recording.
            const std::int64_t cycle = (frequency * (firstSample + i)) % kBuildAudioRate;
            // cycle / kBuildAudioRate is the fraction of a turn. At 16000 samples per second,
            // sample 10 of a 400 Hz tone has cycle 4000, a quarter turn, and gives the peak value
            // 3000.
            const double value = kToneAmplitude * std::sin(2.0 * pi * static_cast<double>(cycle) / kBuildAudioRate);
            out[i] = LinearToAlaw(static_cast<std::int16_t>(std::lround(value)));
        }
    }

    const SynthOptions& options_;
    const SynthPlan& plan_;
    std::vector<std::unique_ptr<VideoEncoder>> encoders_;
    // Work buffers that Run sizes once and then reuses for each frame.
    std::vector<std::uint8_t> picture_, left_, right_, audioFrame_;
};

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Checks every option before deriving anything and writes *plan only on success. A null plan makes
// it a pure check of the options.
bool PlanSynthesis(const SynthOptions& o, SynthPlan* plan, std::string* error) {
    if (o.formatIndex < 0 || o.formatIndex > 6) {
        SetError(error, "video format index " + std::to_string(o.formatIndex) + " is outside 0..6");
        return false;
    }
    const int maxChannels = o.formatIndex == KS_WREN ? 4 : o.formatIndex == KS_LARK ? 1 : kMaxChannels;
    if (o.channels < 1 || o.channels > maxChannels) {
        SetError(error, "video format index " + std::to_string(o.formatIndex) + " carries 1 to " +
                            std::to_string(maxChannels) + " channels, not " + std::to_string(o.channels));
        return false;
    }
    // Written as a negated comparison so that NaN is rejected too; the check of fps does the same.
    if (!(o.seconds > 0) || o.seconds > 86400) {
        SetError(error, "the length must be more than 0 and at most 86400 seconds");
        return false;
    }
    if (o.height != 224 && o.height != 272) {
        SetError(error, "the picture height must be 224 or 272, not " + std::to_string(o.height));
        return false;
    }
    if (o.keyInterval < 1) {
        SetError(error, "the key-frame interval must be at least 1");
        return false;
    }
    if (!(o.fps > 0) || o.fps > 1000) {
        SetError(error, "the picture rate must be more than 0 and at most 1000");
        return false;
    }
    if (o.quantiserScale < 1 || o.quantiserScale > 14) {
        SetError(error, "the quantiser scale must be 1 to 14, not " + std::to_string(o.quantiserScale));
        return false;
    }
    // Rounded up plus one second of margin, since the recording made can last slightly longer than
    // asked.
    const std::int64_t lastSecond = o.startTime + static_cast<std::int64_t>(std::ceil(o.seconds)) + 1;
    if (o.formatIndex == KS_WREN) {
        if (o.startTime < UtcSeconds(2000, 1, 1, 0, 0, 0) || lastSecond >= UtcSeconds(2128, 1, 1, 0, 0, 0)) {
            SetError(error, "the calendar block header holds only the years 2000 to 2127");
            return false;
        }
    } else if (o.startTime < 0 || lastSecond > 0xFFFFFFFFll) {
        SetError(error, "the start time does not fit the block header's 32-bit seconds since 1970");
        return false;
    }

    SynthPlan p;
    p.frameIntervalUs = FrameIntervalFor(o.formatIndex, o.height);
    // Dual pictures carry two channels each, rounded up: 5 channels need 3 streams.
    p.pictureStreams = o.formatIndex == KS_DOVE3 ? (o.channels + 1) / 2 : o.channels;
    // Every picture of every channel lasts (pacing + 1) frame intervals; pick
    // the pacing that comes closest to the wanted rate per channel.
    const double wantedUs = 1e6 / (o.fps * p.pictureStreams);
    // If the interval is 40000 us, 5 pictures per second on 2 streams want 100000 us per slot.
    // That is 2.5 periods, rounded to 3, so pacing becomes 2 and each stream really gets about
    // 4.17 pictures per second.
    const long periods = std::lround(wantedUs / p.frameIntervalUs);
    // Limits pacing to 0..127, the seven bits that the block headers keep.
    p.pacing = static_cast<int>(std::clamp<long>(periods, 1, 128) - 1);
    const double tickUs = static_cast<double>(p.pacing + 1) * p.frameIntervalUs;
    p.picturesPerSecond = 1e6 / (tickUs * p.pictureStreams);
    // Uses the rate really reached, not the one asked for, so the length stays close to o.seconds.
    // Even a very short recording gets one picture per stream.
    p.framesPerStream = static_cast<int>(std::max<long>(1, std::lround(o.seconds * p.picturesPerSecond)));
    if (o.audio) {
        if (o.formatIndex == KS_WREN) {
            p.audioChannels = {-1};
            // One unit is exactly one block payload, the amount AppendAudioBlock copies.
            p.samplesPerAudioFrame = static_cast<int>(kBlockPayloadSize);
        } else {
            // The formats that play only one channel's sound (channel 0, or the
            // single pane's channel) may carry a tone for each of the four
            // audio channels; the others play every audio frame, so they carry one.
            const bool oneHeard = o.formatIndex == KS_DOVE3 || o.formatIndex == KS_ROOK;
            const int count = oneHeard ? std::min(o.channels, 4) : 1;
            for (int c = 0; c < count; ++c) p.audioChannels.push_back(c);
            p.samplesPerAudioFrame = kSamplesPerAudioFrame;
        }
    }
    if (plan) *plan = p;
    return true;
}

bool SynthesizeRecordingBytes(const SynthOptions& options, std::vector<std::uint8_t>* out, std::string* error) {
    SynthPlan plan;
    if (!PlanSynthesis(options, &plan, error)) return false;
    // Cleared only once the options have passed. If Run fails later, out keeps the blocks
    // delivered so far.
    out->clear();
    Synthesizer synth(options, plan);
    return synth.Run(
        [out](const std::uint8_t* block) {
            out->insert(out->end(), block, block + kBlockSize);
            return true;
        },
        error);
}

bool SynthesizeRecording(const std::string& path, const SynthOptions& options, std::string* error) {
    SynthPlan plan;
    // Planning comes before fopen because mode "wb" empties an existing file; refused options
    // leave it as it was.
    if (!PlanSynthesis(options, &plan, error)) return false;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        SetError(error, "cannot create " + path + ": " + std::strerror(errno));
        return false;
    }
    std::string writeError;
    const auto sink = [&](const std::uint8_t* block) {
        if (std::fwrite(block, 1, kBlockSize, file) != kBlockSize) {
            // errno is turned into text at once, before a later call can change it.
            writeError = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    };
    Synthesizer synth(options, plan);
    bool ok = synth.Run(sink, error);
    // Run has reported the packer's general message by now; the sink's text names the path and the
    // cause, so it takes over.
    if (!ok && !writeError.empty()) SetError(error, writeError);
    // Writes are buffered, so a full disk may show up only here. The flush runs even after a
    // failure, but ok is tested so that the first error is kept.
    if (std::fflush(file) != 0 && ok) {
        SetError(error, "cannot write " + path + ": " + std::strerror(errno));
        ok = false;
    }
    // Closing comes first in the condition so that the file is closed in every case.
    if (std::fclose(file) != 0 && ok) {
        SetError(error, "cannot write " + path + ": " + std::strerror(errno));
        ok = false;
    }
    // Leave no partial recording behind (but never remove a device such as /dev/full).
    if (!ok && IsRegularFile(path)) std::remove(path.c_str());
    return ok;
}

namespace {

bool EncodeTestFrames(int channel, int first, int count, int formatIndex, int height, int keyInterval,
                      std::vector<std::vector<std::uint8_t>>* frames, std::string* error) {
    // Channels count from 0 in the code and from 1 in the message, so channel 16 is reported as
    // 17.
    if (channel < 0 || channel >= kMaxChannels) {
        SetError(error, "channel " + std::to_string(channel + 1) + " is outside 1..16");
        return false;
    }
    if (count < 0 || keyInterval < 1) {
        SetError(error, "the frame count must not be negative and the key-frame interval at least 1");
        return false;
    }
    VideoEncoder encoder;
    if (!encoder.Configure(formatIndex, height, error)) return false;
    std::vector<std::uint8_t> picture(PictureBytes(kWidth, height));
    std::vector<std::uint8_t> left(PictureBytes(kHalfWidth, height)), right(left.size());
    frames->clear();
    for (int f = 0; f < count; ++f) {
        // The key-frame test uses f and not first + f, so the first frame returned is a key frame
        // wherever the run starts. Passing kMaxChannels leaves a dual picture's right half absent
        // only for the last channel.
        if (!EncodeTestPicture(encoder, channel, first + f, f % keyInterval == 0, FrameSettings{}.quantiserScale,
                               kMaxChannels, picture, left, right, error)) {
            return false;
        }
        frames->emplace_back(encoder.FrameData(), encoder.FrameData() + encoder.FrameLength());
    }
    return true;
}

}  // namespace

bool SynthesizeFrame(int channel, int frame, int formatIndex, int height, std::vector<std::uint8_t>* out,
                     std::string* error) {
    std::vector<std::vector<std::uint8_t>> frames;
    // A count of 1 makes the result a key frame and ensures that front() exists on success. On
    // failure out is left unchanged.
    if (!EncodeTestFrames(channel, frame, 1, formatIndex, height, 1, &frames, error)) return false;
    *out = std::move(frames.front());
    return true;
}

// Returns frames 0 to count - 1; a count of 0 succeeds with an empty list. When encoding fails
// midway, the frames finished before it remain in the list.
bool SynthesizeChannelFrames(int channel, int count, int formatIndex, int height, int keyInterval,
                             std::vector<std::vector<std::uint8_t>>* frames, std::string* error) {
    return EncodeTestFrames(channel, 0, count, formatIndex, height, keyInterval, frames, error);
}

}  // namespace kestrel
