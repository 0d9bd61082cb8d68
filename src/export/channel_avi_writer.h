// The writer of one exported channel. The writers of an export share the
// process-wide CompressorOptions and stop writing after their first failure.
// Used by the export thread only, after being opened by the caller.
#pragma once

#include <cstdint>
#include <string>

#include "decode/audio_decoder.h"
#include "export/avi_file.h"
#include "export/avi_types.h"
#include "export/compressor.h"

namespace kestrel {

class ChannelAviWriter {
public:
    // Resets the shared compressor choice to uncompressed frames.
    ChannelAviWriter();
    ~ChannelAviWriter();  // completes an open file
    ChannelAviWriter(const ChannelAviWriter&) = delete;
    ChannelAviWriter& operator=(const ChannelAviWriter&) = delete;

    bool Open(const std::string& path);
    // rate / scale frames per second; header: the frame header (default
    // 640 x 224 24-bit); audio: the audio format, or null for no audio stream.
    bool CreateStreams(std::uint32_t rate, std::uint32_t scale, const DibHeader* header, const WaveFormat* audio);
    // One frame of the header's image size, stored at frame position index.
    bool WriteVideo(std::int64_t index, const std::uint8_t* data);
    // WriteVideo in two steps (see AviFile): the frame is compressed by
    // EncodeVideo and written by CommitVideo; data must stay valid until then.
    bool EncodeVideo(std::int64_t index, const std::uint8_t* data);
    bool CommitVideo();
    bool WriteAudio(const std::uint8_t* data, std::uint32_t byteCount);
    bool IsOpen() const { return file_.IsOpen(); }
    // Completes the file. False when a write or the completion failed
    // (what was written before stays readable).
    bool Close();

    bool Failed() const { return failed_; }
    // The compressor refused the frame format in CreateStreams.
    bool FormatRefused() const { return formatRefused_; }
    const std::string& LastError() const { return file_.LastError(); }
    const std::string& Path() const { return file_.Path(); }
    const DibHeader& Header() const { return header_; }
    std::int64_t AudioPosition() const { return audioPosition_; }

    // Clears the shared choice and lets chooser fill it. False (the choice
    // stays cleared) when cancelled or when there is no chooser.
    static bool ChooseCompressor(const CompressorChooser& chooser);
    // Description of the chosen compressor; empty for uncompressed frames
    // and for a cleared choice.
    static std::string CompressorName();

private:
    AviFile file_;
    DibHeader header_;
    WaveFormat audioFormat_{};
    std::int64_t audioPosition_ = 0;
    bool failed_ = false;
    bool audioEnabled_ = false;
    bool formatRefused_ = false;
    bool anyWriteFailed_ = false;
};

}  // namespace kestrel
