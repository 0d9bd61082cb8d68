// The narrow interfaces between the playback engine and what it reads from,
// decodes with and plays into. The engine never knows which implementation it
// drives: the desktop player passes the real ones, the command line and the
// tests pass null, recording or scripted ones.
//
// Threads: the engine calls each part from one thread at a time. The worker
// (the player loop or the live loop) makes every call while it runs; the
// user-interface thread makes the set-up calls (Open, SetFormatIndex,
// SetFormat, the sink's Open and Close) only while no worker runs, so none of
// them needs a lock for that. The exceptions, which a part must allow at any
// time from the user-interface thread, are named at the operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/types.h"
#include "decode/audio_decoder.h"

namespace kestrel {

// The recording the player loop reads: a file or a raw disk. A read may block
// for the disk; a stop waits for it.
class PlaybackSource {
public:
    virtual ~PlaybackSource() = default;
    virtual bool Open(const std::string& path, bool isDisk) = 0;
    // Also from the user-interface thread while the worker reads (values fixed at Open).
    virtual bool IsOpen() const = 0;
    virtual std::uint64_t GetSize() const = 0;
    virtual std::string GetPath() const = 0;
    virtual std::uint64_t GetPosition() const = 0;
    virtual bool SetPosition(std::uint64_t offset) = 0;  // ignored when offset >= size
    // The same, but the size itself is taken too: backward reads from there
    // meet every frame a forward read hands out. Sources that cannot, ignore it.
    virtual void SetPositionUpToSize(std::uint64_t offset) { SetPosition(offset); }
    virtual bool QueryTime(DateTime& out) const = 0;
    virtual void SetFormatIndex(int index) = 0;
    // Each read hands out one unit into buffer (kFrameBufferSize bytes) and
    // returns its length, 0 when nothing was read.
    virtual std::uint32_t ReadForward(std::uint8_t* buffer) = 0;
    virtual std::uint32_t ReadBackward(std::uint8_t* buffer) = 0;
    virtual bool SetSeekPosition(std::uint64_t offset) = 0;
    virtual std::uint32_t ReadFirstAt(std::uint8_t* buffer) = 0;
    // Results of the last read.
    virtual bool IsAudio() const = 0;
    virtual int Channel() const = 0;
    virtual DateTime BlockTime() const = 0;
    virtual int Pacing() const = 0;
    // The channels present in the recording, as the last block header said
    // (bit i for channel i); 0 when not known.
    virtual std::uint16_t ChannelMask() const { return 0; }
    // From the user-interface thread, also while the worker reads: it must not move the read position.
    virtual bool CopyBlockRange(std::uint64_t from, std::uint64_t to, const std::string& targetPath) = 0;
};

// What the parse of a frame says about dual pictures (two half-width channels in one frame).
struct DualPictureInfo {
    bool dual = false;
    int leftChannel = 0;
    int rightChannel = 0;
    bool leftAbsent = false;
    bool rightAbsent = false;
};

// Parses and decodes video frames into planar 4:2:0 pictures. Worker only,
// but for SetFormat while no worker runs.
class PictureDecoder {
public:
    virtual ~PictureDecoder() = default;
    virtual int SetFormat(int index) = 0;
    // 0 when the frame is rejected.
    virtual unsigned ParseFrame(const std::uint8_t* data, unsigned length) = 0;
    // Decodes the frame parsed last into picture, which holds the channel's
    // previous picture (delta frames update only part of it). 0 on failure.
    virtual int DecodeFrame(const std::uint8_t* data, unsigned length, std::uint8_t* picture) = 0;
    virtual int GetChannel() const = 0;
    virtual int GetWidth() const = 0;
    virtual int GetHeight() const = 0;
    virtual DualPictureInfo GetDual() const = 0;
    // Whether the parse tells key frames (frames that need no earlier picture)
    // from delta frames; only a decoder that does can give exact pictures after
    // steps back and jumps.
    virtual bool TellsKeyFrames() const { return false; }
    // The frame parsed last is a key frame: its picture needs no earlier one.
    virtual bool IsKeyFrame() const = 0;
};

// The sound device: a ring that a device plays, written ahead of the device.
// Open and Close while no worker runs; Start, Service and the writes on the
// worker; none of them blocks for long (a full ring refuses the write).
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual int Open(const WaveFormat& format) = 0;
    virtual void Close() = 0;
    virtual int Start() = 0;
    // Pauses the device when its ring runs low and restarts it when refilled.
    virtual void Service() = 0;
    // 1 when written, 0 when there is no room (or no device).
    virtual int WritePcm(const std::uint8_t* data, unsigned size) = 0;
    virtual int WriteALaw(const std::uint8_t* data, unsigned count) = 0;
    // False when no device is open: writes can never succeed.
    virtual bool HasDevice() const = 0;
    // False when Service has nothing to do until more samples are written
    // (the device is paused or absent), so the caller may sleep without limit.
    virtual bool NeedsService() const = 0;
    // At any time, from the user-interface thread too.
    virtual void SetVolume(int value) = 0;
    virtual int GetVolume() const = 0;
    virtual void SetMute(bool on) = 0;
    virtual bool GetMute() const = 0;
};

// The parts the engine is built with; null members get the defaults (the real
// recording source and video decoder, and an audio sink without a device).
struct EngineParts {
    std::unique_ptr<PlaybackSource> source;
    std::unique_ptr<PictureDecoder> decoder;
    std::unique_ptr<AudioSink> audio;
};

// The defaults.
std::unique_ptr<PlaybackSource> MakeStreamSource();
std::unique_ptr<PictureDecoder> MakeVideoDecoder();
// A sink that has no device: every write fails, nothing is heard.
std::unique_ptr<AudioSink> MakeSilentAudio();
// A sink that takes every write as played at once, so the live loop passes on
// (and records) every audio frame although nothing is heard.
std::unique_ptr<AudioSink> MakeSpeakerlessAudio();

}  // namespace kestrel
