// The default parts of the engine: the recording source, the video decoder and
// a sink without a sound device.
#include <algorithm>

#include "decode/video_decoder.h"
#include "engine/engine_ports.h"
#include "recording/frame_reader.h"
#include "recording/stream_source.h"

namespace kestrel {

namespace {

// Passes each call on to the StreamSource it owns; only SetPositionUpToSize adds a step. IsAudio,
// Channel and BlockTime describe the last read, so they have to come from the same source_ that
// did it.
class StreamSourcePart final : public PlaybackSource {
public:
    bool Open(const std::string& path, bool isDisk) override { return source_.Open(path, isDisk); }
    bool IsOpen() const override { return source_.IsOpen(); }
    std::uint64_t GetSize() const override { return source_.GetSize(); }
    std::string GetPath() const override { return source_.GetPath(); }
    std::uint64_t GetPosition() const override { return source_.GetPosition(); }
    bool SetPosition(std::uint64_t offset) override { return source_.SetPosition(offset); }
    void SetPositionUpToSize(std::uint64_t offset) override {
        // Goes to the reader directly because SetPosition ignores an offset at or past the size,
        // while a backward search must be able to start at the very end. With a size of 1000, an
        // offset of 1500 becomes 1000 and 400 stays 400.
        source_.Reader().SetPosition(std::min(offset, source_.GetSize()));
    }
    bool QueryTime(DateTime& out) const override { return source_.QueryTime(out); }
    void SetFormatIndex(int index) override { source_.SetFormatIndex(index); }
    std::uint32_t ReadForward(std::uint8_t* buffer) override { return source_.ReadForward(buffer); }
    std::uint32_t ReadBackward(std::uint8_t* buffer) override { return source_.ReadBackward(buffer); }
    bool SetSeekPosition(std::uint64_t offset) override { return source_.SetSeekPosition(offset); }
    std::uint32_t ReadFirstAt(std::uint8_t* buffer) override { return source_.ReadFirstAt(buffer); }
    bool IsAudio() const override { return source_.IsAudio(); }
    int Channel() const override { return source_.Channel(); }
    DateTime BlockTime() const override { return source_.BlockTime(); }
    int Pacing() const override { return source_.Pacing(); }
    std::uint16_t ChannelMask() const override { return source_.ChannelMask(); }
    bool CopyBlockRange(std::uint64_t from, std::uint64_t to, const std::string& targetPath) override {
        return source_.CopyBlockRange(from, to, targetPath);
    }

private:
    StreamSource source_;
};

// Adapts VideoDecoder to PictureDecoder. IsKeyFrame and GetDual read the header of the frame
// parsed last, so ParseFrame has to run before them.
class VideoDecoderPart final : public PictureDecoder {
public:
    int SetFormat(int index) override { return decoder_.SetFormat(index); }
    unsigned ParseFrame(const std::uint8_t* data, unsigned length) override {
        return decoder_.ParseFrame(data, length);
    }
    int DecodeFrame(const std::uint8_t* data, unsigned length, std::uint8_t* picture) override {
        return decoder_.DecodeFrame(data, length, picture);
    }
    int GetChannel() const override { return decoder_.GetChannel(); }
    int GetWidth() const override { return decoder_.GetWidth(); }
    int GetHeight() const override { return decoder_.GetHeight(); }
    bool IsKeyFrame() const override { return decoder_.Header().keyFrame != 0; }
    DualPictureInfo GetDual() const override {
        const FrameHeader h = decoder_.Header();
        // The values fill DualPictureInfo by position, so their order must match its members:
        // swapping the two channels or the two absent flags would still compile.
        return {h.dual != 0, h.leftChannel, h.rightChannel, h.leftAbsent != 0, h.rightAbsent != 0};
    }
    // Overrides the default of false, since IsKeyFrame can answer from the parsed header.
    bool TellsKeyFrames() const override { return true; }

private:
    VideoDecoder decoder_;
};

// A sink without a loudspeaker: either every write fails (no device) or every
// write is taken as played at once.
class DeviceFreeAudio final : public AudioSink {
public:
    explicit DeviceFreeAudio(bool takesWrites) : takesWrites_(takesWrites) {}
    int Open(const WaveFormat&) override { return takesWrites_ ? 1 : 0; }
    void Close() override {}
    // Returns 1 for both kinds, so a missing device shows in Open, HasDevice and the writes, not
    // here.
    int Start() override { return 1; }
    void Service() override {}
    // Neither the data nor the size is looked at: an empty block gets the same answer as a full
    // one.
    int WritePcm(const std::uint8_t*, unsigned) override { return takesWrites_ ? 1 : 0; }
    int WriteALaw(const std::uint8_t*, unsigned) override { return takesWrites_ ? 1 : 0; }
    bool HasDevice() const override { return takesWrites_; }
    bool NeedsService() const override { return false; }
    // Values out of range are clamped, not refused: 70000 is kept as 65535 and -5 as 0, and
    // GetVolume returns the kept value.
    void SetVolume(int value) override { volume_ = std::clamp(value, 0, 0xFFFF); }
    int GetVolume() const override { return volume_; }
    void SetMute(bool on) override { mute_ = on; }
    bool GetMute() const override { return mute_; }

private:
    const bool takesWrites_;
    int volume_ = 0xFFFF;  // as the real output: full until set
    bool mute_ = false;
};

}  // namespace

std::unique_ptr<PlaybackSource> MakeStreamSource() { return std::make_unique<StreamSourcePart>(); }
std::unique_ptr<PictureDecoder> MakeVideoDecoder() { return std::make_unique<VideoDecoderPart>(); }
// The flag picks the kind: false makes Open and both writes return 0 and HasDevice false, true
// reverses all four.
std::unique_ptr<AudioSink> MakeSilentAudio() { return std::make_unique<DeviceFreeAudio>(false); }
std::unique_ptr<AudioSink> MakeSpeakerlessAudio() { return std::make_unique<DeviceFreeAudio>(true); }

}  // namespace kestrel
