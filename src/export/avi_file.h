// One AVI file on libavformat's AVI muxer: a video stream of 24-bit
// bottom-up frames, stored as they are ('DIB ') or passed through a
// libavcodec encoder, and at most one audio stream of raw samples. The muxer
// writes OpenDML indexes, so files may grow past 1 GiB.
//
// Order of use: Create, SetVideo, SetAudio (optional), Begin, writes, Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/audio_decoder.h"
#include "export/avi_types.h"
#include "export/compressor.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace kestrel {

// Keeps libav's informational lines off stderr (errors still show).
void QuietCodecLogging();

// What an AVI file holds, also one cut short: its whole video frames, and
// the bytes up to the end of its last whole chunk.
struct AviContents {
    long long videoFrames = 0;
    long long wholeBytes = 0;
};
AviContents InspectAvi(const std::string& path);

class AviFile {
public:
    AviFile();
    ~AviFile();  // completes an open file (Close)
    AviFile(const AviFile&) = delete;
    AviFile& operator=(const AviFile&) = delete;

    // Creates path for writing, replacing an existing file.
    bool Create(const std::string& path);
    bool IsOpen() const { return output_ != nullptr; }

    enum class VideoResult {
        kOk,
        kNoFile,         // Create has not succeeded
        kNoCompressor,   // the chosen compressor is not available
        kFormatRefused,  // the format is not a 24-bit frame, or the encoder refuses it
    };
    // The video stream: frames of format (24-bit, uncompressed, positive
    // height) at rate / scale frames per second, compressed with options.
    VideoResult SetVideo(std::uint32_t rate, std::uint32_t scale, const DibHeader& format,
                         const CompressorOptions& options);
    // The audio stream of raw samples in format (PCM 8/16 bits, A-law or
    // mu-law, mono or stereo). False when the format cannot be stored.
    bool SetAudio(const WaveFormat& format);
    // Writes the file header. False when the streams cannot be written.
    bool Begin();

    // One frame (FrameBytes() bytes of bottom-up rows) at index in frames:
    // EncodeVideo, then CommitVideo.
    bool WriteVideo(std::int64_t index, const std::uint8_t* data);
    // The two halves of WriteVideo, so that frames of several files can be
    // compressed at the same time and still reach their files in one order.
    // EncodeVideo compresses the frame (an uncompressed one is only noted:
    // data must stay valid until CommitVideo); CommitVideo writes what the
    // last EncodeVideo made. A frame encoded and never committed is dropped
    // by the next EncodeVideo or Close.
    bool EncodeVideo(std::int64_t index, const std::uint8_t* data);
    bool CommitVideo();
    // Raw samples starting at sample position.
    bool WriteAudio(std::int64_t position, const std::uint8_t* data, std::size_t bytes);

    // Flushes the encoder, writes the index and closes the file. False when
    // anything could not be written since Create (the file is still closed).
    bool Close();

    std::size_t FrameBytes() const { return frameBytes_; }
    // The video stream goes through an encoder (not stored as it is).
    bool Compresses() const { return encoder_ != nullptr; }
    bool HasAudio() const { return audioIndex_ >= 0 || audioPending_; }
    const std::string& Path() const { return path_; }
    // Text of the last libav failure, for diagnostics.
    const std::string& LastError() const { return lastError_; }

private:
    bool WritePacket(AVPacket* packet, int streamIndex, long long timeBaseNum, long long timeBaseDen);
    bool DrainEncoder();
    void DropPending();
    void Fail(const char* what, int code);
    void FreeEncoder();

    AVFormatContext* output_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    // Packets of the last encoded frame, waiting for CommitVideo; kept for reuse.
    std::vector<AVPacket*> pending_;
    std::size_t pendingCount_ = 0;
    const std::uint8_t* pendingRaw_ = nullptr;  // an uncompressed frame waiting
    std::int64_t pendingIndex_ = 0;
    std::string path_;
    std::string lastError_;
    DibHeader format_{};
    CompressorOptions options_{};
    std::uint32_t rate_ = 0;
    std::uint32_t scale_ = 1;
    std::uint32_t handler_ = 0;
    std::size_t frameBytes_ = 0;
    bool videoPending_ = false;
    bool audioPending_ = false;
    WaveFormat audioFormat_{};
    int videoIndex_ = -1;
    int audioIndex_ = -1;
    bool begun_ = false;
    bool writeFailed_ = false;
};

}  // namespace kestrel
