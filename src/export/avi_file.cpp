/*
 * Writes AVI files through FFmpeg's muxer, with raw or compressed video and optional audio, and
 * measures how much of an existing AVI is whole. The calls run Create, SetVideo, optionally
 * SetAudio, Begin, then frames and audio, then Close; the set-up calls are refused once begun_ is
 * true. EncodeVideo leaves a frame's packets pending in memory and CommitVideo passes them to the
 * muxer, so encoding and file output are separate steps. Both audio and video end in WritePacket.
 * Failures while encoding or writing set writeFailed_, which makes Close report false even if the
 * remaining steps succeed.
 */
#include "export/avi_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "export/library_allocations.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "export/av_library.h"

namespace kestrel {

namespace {

// Marker that makes the AVI muxer store a raw RGB stream with a positive
// height (rows bottom-up), as device-independent bitmaps are laid out.
constexpr char kBottomUp[] = "BottomUp";  // 9 bytes with its terminator

AVPixelFormat PixelFormatFor(const std::string& encoder) {
    if (encoder == "mjpeg") return AV_PIX_FMT_YUV420P;  // full range, see SetVideo
    if (encoder == "ffv1") return AV_PIX_FMT_BGR0;  // lossless RGB
    return AV_PIX_FMT_YUV420P;
}

// Gives the seconds per frame, scale/rate, in lowest terms with neither part above maxValue; a
// ratio that does not fit is approximated. For example, 1001000/30000000 becomes 1001/30000. If a
// part comes out as zero, 1/30 is used, so the inverse taken for the frame rate never divides by
// zero.
AVRational ReducedTimeBase(std::uint32_t scale, std::uint32_t rate, long long maxValue) {
    AVRational r{1, 1};
    av_reduce(&r.num, &r.den, scale, rate, maxValue);
    if (r.num <= 0 || r.den <= 0) r = AVRational{1, 30};
    return r;
}

}  // namespace

// Walks the chunks from the start, counting the video chunks that are complete. The walk stops at
// the first chunk that runs past the end of the file, so wholeBytes is the offset up to which the
// contents are intact. A file that cannot be opened or is not an AVI yields untouched contents.
AviContents InspectAvi(const std::string& path) {
    AviContents contents;
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) return contents;
    std::FILE* f = file.get();
    if (fseeko(f, 0, SEEK_END) != 0) return contents;
    const long long size = ftello(f);
    auto readAt = [f](long long at, std::uint8_t* out, std::size_t n) {
        return fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
    };
    std::uint8_t head[12];
    if (size < 12 || !readAt(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "AVI ", 4) != 0)
        return contents;
    // The sizes of the RIFF and 'movi' lists of a file cut short are still the
    // placeholders of its start, so those lists are entered and chunks walked.
    long long at = 12;
    while (at + 8 <= size) {
        // An empty chunk at the very end has only its 8 header bytes. Bytes 8 to 11 of head are
        // then left over from an earlier read, which is why the list test below checks the
        // remaining size again.
        if (!readAt(at, head, size - at >= 12 ? 12 : 8)) break;
        // Lengths are little-endian: 10 0E 00 00 gives 0x0E10, or 3600. The top byte is cast to
        // unsigned first because shifting a value of 128 or more by 24 would overflow int.
        const std::uint32_t length = head[4] | head[5] << 8 | head[6] << 16 | static_cast<std::uint32_t>(head[7]) << 24;
        const bool riff = std::memcmp(head, "RIFF", 4) == 0;
        if (size - at >= 12 && (riff || (std::memcmp(head, "LIST", 4) == 0 && std::memcmp(head + 8, "movi", 4) == 0))) {
            at += 12;
            continue;
        }
        // Chunks are padded to an even length: one of 5 bytes at offset 100 ends at 100 + 8 + 5 +
        // 1 = 114. A last chunk that lacks only its pad byte still counts as whole, and the offset
        // is then held to the file size.
        const long long end = at + 8 + length + (length & 1);
        if (end > size && at + 8 + length > size) break;
        if (std::memcmp(head, "00dc", 4) == 0 || std::memcmp(head, "00db", 4) == 0) ++contents.videoFrames;
        at = std::min(end, size);
    }
    contents.wholeBytes = at;
    return contents;
}

// The test comes first because the call below goes through the loaded table. The level applies to
// the whole process, and calling this loads the libraries if nothing has yet.
void QuietCodecLogging() {
    if (av::Loaded()) av_log_set_level(AV_LOG_ERROR);
}

AviFile::AviFile() = default;

AviFile::~AviFile() { Close(); }

void AviFile::Fail(const char* what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    lastError_ = std::string(what) + ": " + text;
}

// Closes any earlier file first, so one object can write several files in turn. Each failure
// releases what was acquired so far and leaves output_ null, which the other methods take to mean
// that no file is open. The old error is cleared after Close, since closing can itself set one.
bool AviFile::Create(const std::string& path) {
    Close();
    lastError_.clear();
    writeFailed_ = false;
    if (path.empty()) return false;
    if (!av::Loaded(&lastError_)) return false;
    const AVOutputFormat* avi = av_guess_format("avi", nullptr, nullptr);
    int r = avformat_alloc_output_context2(&output_, avi, nullptr, nullptr);
    if (r < 0 || !output_) {
        Fail("cannot set up the AVI muxer", r);
        output_ = nullptr;
        return false;
    }
    // "file:" keeps names with a colon from being taken for a protocol.
    r = avio_open(&output_->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
        Fail("cannot create the file", r);
        avformat_free_context(output_);
        output_ = nullptr;
        return false;
    }
    packet_ = av_packet_alloc();
    if (!packet_) {
        Fail("cannot create the file", AVERROR(ENOMEM));
        avio_closep(&output_->pb);
        avformat_free_context(output_);
        output_ = nullptr;
        return false;
    }
    path_ = path;
    return true;
}

// May be repeated before Begin: the previous encoder is freed and videoPending_ cleared before any
// check, so after a refusal Begin has no video to start with. A compressor whose encoder name is
// empty means raw frames, and encoder_ then stays null, which the later methods test to choose
// their path.
AviFile::VideoResult AviFile::SetVideo(std::uint32_t rate, std::uint32_t scale, const DibHeader& format,
                                       const CompressorOptions& options) {
    if (!output_ || begun_) return VideoResult::kNoFile;
    FreeEncoder();
    videoPending_ = false;
    const CompressorInfo* info = FindCompressor(options.handler);
    if (!info) {
        lastError_ = "the compressor is not available";
        return VideoResult::kNoCompressor;
    }
    // Rows are counted without padding. A 2 by 2 frame is 12 bytes, so a header giving 16, with
    // rows padded to four bytes, is refused, while a sizeImage of 0 is accepted. The limit of 8192
    // each way keeps a frame at 201326592 bytes or less, which fits the int size of a packet.
    const long long frameBytes = 3LL * format.width * format.height;
    if (format.bitCount != 24 || format.compression != 0 || format.width <= 0 || format.height <= 0 ||
        format.width > 8192 || format.height > 8192 || format.planes != 1 ||
        (format.sizeImage != 0 && format.sizeImage != frameBytes)) {
        lastError_ = "only uncompressed 24-bit bottom-up frames can be written";
        return VideoResult::kFormatRefused;
    }
    if (rate == 0 || scale == 0) {
        lastError_ = "the frame rate is zero";
        return VideoResult::kFormatRefused;
    }
    format_ = format;
    options_ = options;
    rate_ = rate;
    scale_ = scale;
    handler_ = info->handler;
    frameBytes_ = static_cast<std::size_t>(frameBytes);

    if (!info->encoder.empty()) {
        const AVCodec* codec = avcodec_find_encoder_by_name(info->encoder.c_str());
        if (!codec) return VideoResult::kNoCompressor;
        encoder_ = avcodec_alloc_context3(codec);
        if (!encoder_) return VideoResult::kNoCompressor;
        encoder_->width = format.width;
        encoder_->height = format.height;
        encoder_->pix_fmt = PixelFormatFor(info->encoder);
        // JPEG pictures use the full 0..255 range.
        const bool fullRange = info->encoder == "mjpeg";
        if (fullRange) encoder_->color_range = AVCOL_RANGE_JPEG;
        // MPEG-4 Part 2 cannot express a time base denominator above 65535.
        encoder_->time_base = ReducedTimeBase(scale, rate, info->encoder == "mpeg4" ? 65535 : INT32_MAX);
        encoder_->framerate = AVRational{encoder_->time_base.den, encoder_->time_base.num};
        encoder_->gop_size = options.keyFrameEvery > 0 ? static_cast<int>(options.keyFrameEvery) : 250;
        // Without B-frames, packets leave the encoder in the order the frames went in, which suits
        // AVI because it stores no presentation times.
        encoder_->max_b_frames = 0;
        encoder_->thread_count = 1;
        if (options.bytesPerSecond > 0) encoder_->bit_rate = static_cast<std::int64_t>(options.bytesPerSecond) * 8;
        const bool defaultQuality = options.quality > 10000;
        if (info->encoder == "mjpeg" || info->encoder == "mpeg4") {
            // A given data rate takes precedence over quality. Otherwise a quality of 7500 gives
            // 31 - 225000 / 10000 = 31 - 22 = 9, and 10000 gives 1. The flag selects a fixed
            // quantiser, which global_quality expects in lambda units, hence the factor.
            if (options.bytesPerSecond == 0) {
                // Quality 0..10000 maps onto the quantiser 31..1; the default is a visually clean 3.
                const int q = defaultQuality ? 3 : 31 - static_cast<int>(options.quality) * 30 / 10000;
                encoder_->flags |= AV_CODEC_FLAG_QSCALE;
                encoder_->global_quality = FF_QP2LAMBDA * q;
            }
        } else if (info->encoder == "libx264") {
            av_opt_set(encoder_->priv_data, "preset", "veryfast", 0);
            av_opt_set(encoder_->priv_data, "tune", "zerolatency", 0);
            // The scale runs backwards, as a lower crf is better: quality 10000 gives 0, 5000
            // gives 25.5 and 0 gives 51. With the default quality or a data rate, crf is left
            // unset.
            if (!defaultQuality && options.bytesPerSecond == 0) {
                av_opt_set_double(encoder_->priv_data, "crf", 51.0 - options.quality * 51.0 / 10000.0, 0);
            }
        }
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = 0;
        {
            // The inner block ends the life of libraryOwned right after avcodec_open2, so it spans
            // that call alone.
            const LibraryAllocations libraryOwned;
            r = avcodec_open2(encoder_, codec, nullptr);
        }
        if (r < 0) {
            Fail("the compressor refuses the frame format", r);
            FreeEncoder();
            return VideoResult::kFormatRefused;
        }
        frame_ = av_frame_alloc();
        if (frame_) {
            frame_->format = encoder_->pix_fmt;
            frame_->width = format.width;
            frame_->height = format.height;
        }
        if (!frame_ || av_frame_get_buffer(frame_, 0) < 0) {
            lastError_ = "out of memory";
            FreeEncoder();
            return VideoResult::kFormatRefused;
        }
        scaler_ = sws_getContext(format.width, format.height, AV_PIX_FMT_BGR24, format.width, format.height,
                                 encoder_->pix_fmt, SWS_POINT, nullptr, nullptr, nullptr);
        if (!scaler_) {
            lastError_ = "the frame format cannot be converted for the compressor";
            FreeEncoder();
            return VideoResult::kFormatRefused;
        }
        // swscale would otherwise produce limited-range luma, 16..235, while the encoder is told
        // the pictures are full range. The two 1s select full range for source and target; the
        // last three values are neutral brightness, contrast and saturation, with 1 << 16 standing
        // for 1.0.
        if (fullRange) {
            const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
            sws_setColorspaceDetails(scaler_, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
        }
    }
    videoPending_ = true;
    return VideoResult::kOk;
}

// Accepts one or two channels of 8 or 16-bit PCM, or of 8-bit A-law or mu-law. The block size has
// to match: two channels of 16 bits need 2 * ((16 + 7) / 8) = 4 bytes. audioPending_ is cleared
// first, so after a refusal Begin writes a file without sound.
bool AviFile::SetAudio(const WaveFormat& format) {
    if (!output_ || begun_) return false;
    audioPending_ = false;
    const bool mono = format.channels == 1 || format.channels == 2;
    if (!mono || format.samplesPerSec == 0 || format.blockAlign == 0 ||
        format.blockAlign != format.channels * ((format.bitsPerSample + 7) / 8)) {
        lastError_ = "the audio format cannot be stored";
        return false;
    }
    const bool pcm = format.formatTag == kWaveFormatPcm && (format.bitsPerSample == 8 || format.bitsPerSample == 16);
    const bool companded = (format.formatTag == kWaveFormatAlaw || format.formatTag == kWaveFormatMulaw) &&
                           format.bitsPerSample == 8;
    const bool known = pcm || companded;
    if (!known) {
        lastError_ = "the audio format cannot be stored";
        return false;
    }
    audioFormat_ = format;
    audioPending_ = true;
    return true;
}

// The video stream is created before the audio, so it is stream 0 and its chunks carry the 00
// prefix that InspectAvi counts. Whether the header was written is recorded in begun_, and Close
// writes a trailer only if it was.
bool AviFile::Begin() {
    if (!output_ || begun_ || !videoPending_) return false;
    AVStream* video = avformat_new_stream(output_, nullptr);
    if (!video) return false;
    videoIndex_ = video->index;
    if (encoder_) {
        if (avcodec_parameters_from_context(video->codecpar, encoder_) < 0) return false;
        video->codecpar->codec_tag = handler_;
        video->time_base = encoder_->time_base;
    } else {
        AVCodecParameters* p = video->codecpar;
        p->codec_type = AVMEDIA_TYPE_VIDEO;
        p->codec_id = AV_CODEC_ID_RAWVIDEO;
        p->codec_tag = 0;
        p->format = AV_PIX_FMT_BGR24;
        p->width = format_.width;
        p->height = format_.height;
        p->bits_per_coded_sample = 24;
        // The stream's parameters own this buffer and free it with the muxer context, so it has to
        // come from FFmpeg's allocator. The zeroed padding is required by the library but is not
        // counted in extradata_size.
        p->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof kBottomUp + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!p->extradata) return false;
        std::memcpy(p->extradata, kBottomUp, sizeof kBottomUp);
        p->extradata_size = sizeof kBottomUp;
        video->time_base = ReducedTimeBase(scale_, rate_, INT32_MAX);
    }
    video->avg_frame_rate = AVRational{video->time_base.den, video->time_base.num};
    if (audioPending_) {
        AVStream* audio = avformat_new_stream(output_, nullptr);
        if (!audio) return false;
        audioIndex_ = audio->index;
        AVCodecParameters* p = audio->codecpar;
        p->codec_type = AVMEDIA_TYPE_AUDIO;
        if (audioFormat_.formatTag == kWaveFormatAlaw) p->codec_id = AV_CODEC_ID_PCM_ALAW;
        else if (audioFormat_.formatTag == kWaveFormatMulaw) p->codec_id = AV_CODEC_ID_PCM_MULAW;
        else if (audioFormat_.bitsPerSample == 8) p->codec_id = AV_CODEC_ID_PCM_U8;
        else p->codec_id = AV_CODEC_ID_PCM_S16LE;
        av_channel_layout_default(&p->ch_layout, audioFormat_.channels);
        p->sample_rate = static_cast<int>(audioFormat_.samplesPerSec);
        p->block_align = audioFormat_.blockAlign;
        p->bits_per_coded_sample = audioFormat_.bitsPerSample;
        p->bit_rate = static_cast<std::int64_t>(audioFormat_.avgBytesPerSec) * 8;
        // One tick is one sample per channel, so the position given to WriteAudio counts samples,
        // not bytes.
        audio->time_base = AVRational{1, static_cast<int>(audioFormat_.samplesPerSec)};
    }
    int r = avformat_write_header(output_, nullptr);
    if (r < 0) {
        Fail("cannot write the file header", r);
        writeFailed_ = true;
        return false;
    }
    begun_ = true;
    return true;
}

// Timestamps arrive in the caller's time base and are converted to the stream's own, which the
// muxer may have changed while writing the header. av_write_frame does no interleaving, so packets
// reach the muxer in call order. The packet remains the caller's to release.
bool AviFile::WritePacket(AVPacket* packet, int streamIndex, long long timeBaseNum, long long timeBaseDen) {
    AVStream* st = output_->streams[streamIndex];
    packet->stream_index = streamIndex;
    av_packet_rescale_ts(packet, AVRational{static_cast<int>(timeBaseNum), static_cast<int>(timeBaseDen)},
                         st->time_base);
    int r = av_write_frame(output_, packet);
    if (r < 0) {
        Fail("cannot write to the file", r);
        writeFailed_ = true;
        return false;
    }
    return true;
}

// Close uses this after sending the null frame that ends the input, to write out whatever the
// encoder still holds. Running out of packets is the normal way to finish.
bool AviFile::DrainEncoder() {
    for (;;) {
        int r = avcodec_receive_packet(encoder_, packet_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            Fail("the compressor failed", r);
            writeFailed_ = true;
            return false;
        }
        const bool ok = WritePacket(packet_, videoIndex_, encoder_->time_base.num, encoder_->time_base.den);
        av_packet_unref(packet_);
        if (!ok) return false;
    }
}

bool AviFile::WriteVideo(std::int64_t index, const std::uint8_t* data) {
    return EncodeVideo(index, data) && CommitVideo();
}

// Releases the packets' data but keeps the packet objects in pending_ for the next frame. Only the
// first pendingCount_ entries hold data.
void AviFile::DropPending() {
    for (std::size_t i = 0; i < pendingCount_; ++i) av_packet_unref(pending_[i]);
    pendingCount_ = 0;
    pendingRaw_ = nullptr;
}

// Nothing reaches the muxer until CommitVideo, and encoding another frame first discards what was
// pending. For raw video only the pointer is kept, so the caller's buffer has to stay valid and
// unchanged until the commit.
bool AviFile::EncodeVideo(std::int64_t index, const std::uint8_t* data) {
    DropPending();
    if (!begun_ || !data || index < 0) return false;
    if (!encoder_) {
        // Uncompressed frames go to the muxer straight from the caller's buffer.
        pendingRaw_ = data;
        pendingIndex_ = index;
        return true;
    }
    // The encoder may still hold a reference to the previous picture; in that case this gives the
    // frame a buffer of its own before it is overwritten.
    if (av_frame_make_writable(frame_) < 0) return false;
    const int stride = 3 * format_.width;
    // Rows are stored bottom-up, so reading starts at the last row and steps backwards. For a 4 by
    // 3 frame the stride is 12, and the rows are taken at offsets 24, 12 and 0.
    const std::uint8_t* top = data + static_cast<std::size_t>(format_.height - 1) * stride;
    const std::uint8_t* srcPlanes[1] = {top};
    const int srcStrides[1] = {-stride};
    sws_scale(scaler_, srcPlanes, srcStrides, 0, format_.height, frame_->data, frame_->linesize);
    frame_->pts = index;
    frame_->pict_type = options_.keyFrameEvery == 1 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    int r = avcodec_send_frame(encoder_, frame_);
    if (r < 0) {
        Fail("the compressor refused a frame", r);
        writeFailed_ = true;
        return false;
    }
    // One frame can yield no packet or several, so packets are collected until the encoder asks
    // for more input. The pool grows only when every entry is in use.
    for (;;) {
        if (pendingCount_ == pending_.size()) {
            AVPacket* p = av_packet_alloc();
            if (!p) {
                Fail("the compressor failed", AVERROR(ENOMEM));
                writeFailed_ = true;
                DropPending();
                return false;
            }
            pending_.push_back(p);
        }
        r = avcodec_receive_packet(encoder_, pending_[pendingCount_]);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            Fail("the compressor failed", r);
            writeFailed_ = true;
            DropPending();
            return false;
        }
        ++pendingCount_;
    }
}

// With no packets pending this succeeds without writing, since an encoder may hold a frame back.
// After one packet fails, the rest are released but not written.
bool AviFile::CommitVideo() {
    if (!begun_) return false;
    if (pendingRaw_) {
        av_packet_unref(packet_);
        packet_->data = const_cast<std::uint8_t*>(pendingRaw_);
        packet_->size = static_cast<int>(frameBytes_);
        packet_->pts = packet_->dts = pendingIndex_;
        packet_->duration = 1;
        packet_->flags = AV_PKT_FLAG_KEY;
        AVRational tb = ReducedTimeBase(scale_, rate_, INT32_MAX);
        const bool ok = WritePacket(packet_, videoIndex_, tb.num, tb.den);
        // The packet only borrowed the caller's buffer, so the pointer is cleared before packet_
        // is used again.
        packet_->data = nullptr;
        packet_->size = 0;
        pendingRaw_ = nullptr;
        return ok;
    }
    bool ok = true;
    for (std::size_t i = 0; i < pendingCount_; ++i) {
        if (ok) ok = WritePacket(pending_[i], videoIndex_, encoder_->time_base.num, encoder_->time_base.den);
        av_packet_unref(pending_[i]);
    }
    pendingCount_ = 0;
    return ok;
}

// Only whole blocks are written: with a block of 4 bytes, 10 bytes give 2 samples and the last 2
// bytes are ignored. Less than one block counts as success.
bool AviFile::WriteAudio(std::int64_t position, const std::uint8_t* data, std::size_t bytes) {
    if (!begun_ || audioIndex_ < 0 || !data) return false;
    const std::size_t samples = bytes / audioFormat_.blockAlign;
    if (samples == 0) return true;
    av_packet_unref(packet_);
    packet_->data = const_cast<std::uint8_t*>(data);
    packet_->size = static_cast<int>(samples * audioFormat_.blockAlign);
    packet_->pts = packet_->dts = position;
    packet_->duration = static_cast<std::int64_t>(samples);
    packet_->flags = AV_PKT_FLAG_KEY;
    const bool ok = WritePacket(packet_, audioIndex_, 1, audioFormat_.samplesPerSec);
    packet_->data = nullptr;
    packet_->size = 0;
    return ok;
}

// Can be called with nothing allocated. sws_freeContext takes the pointer by value, so scaler_ is
// reset by hand; the other two calls reset theirs. Callers get here only with output_ set, so the
// libraries are loaded.
void AviFile::FreeEncoder() {
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    av_frame_free(&frame_);
    avcodec_free_context(&encoder_);
}

// Returns true if no file is open, and makes no further library calls then, which matters when
// loading failed. Otherwise the order is fixed: the encoder's remaining packets go before the
// trailer, the trailer before the file is closed, and the encoder is freed after draining.
bool AviFile::Close() {
    DropPending();
    for (AVPacket*& p : pending_) av_packet_free(&p);
    pending_.clear();
    if (!output_) return true;
    bool ok = !writeFailed_;
    if (begun_) {
        if (encoder_) {
            if (avcodec_send_frame(encoder_, nullptr) >= 0) ok = DrainEncoder() && ok;
        }
        int r = av_write_trailer(output_);
        if (r < 0) {
            Fail("cannot complete the file", r);
            ok = false;
        }
    }
    // Output is buffered, so an error such as a full disk may show only at this flush or at the
    // close; both are checked.
    if (output_->pb) {
        avio_flush(output_->pb);
        if (output_->pb->error < 0) ok = false;
        if (avio_closep(&output_->pb) < 0) ok = false;
    }
    avformat_free_context(output_);
    output_ = nullptr;
    FreeEncoder();
    av_packet_free(&packet_);
    begun_ = false;
    videoPending_ = false;
    audioPending_ = false;
    videoIndex_ = -1;
    audioIndex_ = -1;
    frameBytes_ = 0;
    writeFailed_ = false;
    return ok;
}

}  // namespace kestrel
