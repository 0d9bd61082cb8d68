// The engine's writer of display recordings: one AVI file at a time, a small
// state machine with numeric result codes, a compressor choice at every open,
// and removal of a file that was closed without any video frame.
//
// Open and Close run on the user-interface thread, the writes on the engine's
// worker thread; a write and Close exclude each other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "export/avi_file.h"
#include "export/avi_types.h"
#include "export/compressor.h"

namespace kestrel {

// Result codes of the AviWriter.
enum AviResult : int {
    kAviOk = 0,
    kAviNotOpen = 100,
    kAviOpening = 101,
    kAviClosing = 102,
    kAviWriteBusy = 105,
    kAviWriteRefused = 200,
    kAviNoData = 206,
    kAviEmptyPath = 302,
    kAviCancelled = 402,
    kAviNeverOpened = 403,
    kAviBadSize = 404,
    kAviCreateFailed = 600,
    kAviStreamFailed = 602,
    kAviCompressFailed = 603,
    kAviFormatRefused = 606,
    kAviNoCompressedStream = 607,
};

class AviWriter {
public:
    enum State : int { kIdle = 0, kOpen = 1, kOpeningState = 2, kClosingState = 3, kWriting = 5 };

    AviWriter();
    ~AviWriter();  // closes an open file
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // header: the 40-byte frame header of the frames, or null for a plain
    // 24-bit header of width x height. framesPerSecond: the nominal rate.
    int Open(const std::string& path, int bitsPerPixel, int width, int height, const DibHeader* header,
             int framesPerSecond);
    // data: frame bytes of one frame, 24-bit bottom-up rows.
    int WriteVideoFrame(const std::uint8_t* data, bool keyFrame);
    // Raw samples as received, in the configured audio format.
    int WriteAudio(const std::uint8_t* data, std::uint32_t byteCount);
    // kAviOk, or kAviWriteRefused when the file that is kept could not be
    // completed (its index or buffered frames could not be written).
    int Close();

    // The engine's configured audio format code (1..6) and sample rate.
    void SetAudioFormat(int audioFormatCode, unsigned sampleRate);
    // Asked at every Open; without one the frames are stored uncompressed.
    void SetCompressorChooser(CompressorChooser chooser);

    int GetState() const;
    // Copy of the frame header given to the last Open (zero size when none was given).
    DibHeader GetFrameHeader() const;
    std::int64_t GetVideoIndex() const;
    std::int64_t GetAudioPosition() const;
    bool OpenedOnce() const;
    // The open file's frames go through a compressor (false when stored as they are, or idle).
    bool Compresses() const;
    // Why the last refused write or the last failed Close failed (empty when none did).
    std::string LastError() const;

private:
    int BusyCode() const;  // the code for a state that refuses writes; needs lock_
    int FailOpen(int code);
    bool DeleteCreatedFile();

    mutable std::mutex lock_;
    std::condition_variable writeDone_;
    AviFile file_;
    State state_ = kIdle;
    bool hasCompressedStream_ = false;
    bool compresses_ = false;
    bool openedOnce_ = false;
    std::size_t frameBytes_ = 0;
    std::int64_t videoIndex_ = 0;
    std::int64_t audioPosition_ = 0;
    unsigned audioBlockSize_ = 1;
    std::string path_;
    std::string creatingPath_;
    std::string lastError_;
    DibHeader headerCopy_{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int audioFormatCode_ = KS_ALAW;
    unsigned sampleRate_ = 16000;
    CompressorChooser chooser_;
};

}  // namespace kestrel
