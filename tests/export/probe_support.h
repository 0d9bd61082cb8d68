// Reading written AVI files back through libavformat's demuxer and
// libavcodec's decoders, in process (an outside ffprobe run per check would
// cost a fifth of a second each). The command-line tests also run ffprobe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace kestrel::test {

using StreamInfo = std::map<std::string, std::string>;

namespace probe_detail {

// Holds an open demuxer for one scope. After construction ctx is either fully usable, with its
// stream information read, or null, so callers need one test of ctx and no error code.
struct Input {
    explicit Input(const std::filesystem::path& file) {
        // The level is global to the process: it stays in force for later libav calls after this
        // object is gone.
        av_log_set_level(AV_LOG_ERROR);
        // The "file:" prefix names the protocol outright, so a path with a colon in it, such as
        // "a:b.avi", is not taken for a protocol called "a".
        if (avformat_open_input(&ctx, ("file:" + file.string()).c_str(), nullptr, nullptr) < 0) ctx = nullptr;
        else if (avformat_find_stream_info(ctx, nullptr) < 0) {
            // Closing also sets ctx to null, which is how this failure reaches the caller and why
            // the destructor then has nothing to close.
            avformat_close_input(&ctx);
        }
    }
    ~Input() {
        if (ctx) avformat_close_input(&ctx);
    }
    AVFormatContext* ctx = nullptr;
};

// Holds an opened decoder for one stream; ctx is null when libavcodec has no decoder for it or
// setup failed.
struct Decoder {
    explicit Decoder(const AVStream* st) {
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) return;
        ctx = avcodec_alloc_context3(codec);
        // The order matters: the stream's parameters, such as its size and extradata, must be in
        // the context before the codec is opened.
        if (!ctx || avcodec_parameters_to_context(ctx, st->codecpar) < 0 || avcodec_open2(ctx, codec, nullptr) < 0) {
            avcodec_free_context(&ctx);
        }
    }
    ~Decoder() { avcodec_free_context(&ctx); }
    AVCodecContext* ctx = nullptr;
};

// Keeps the fraction exact, as in "30000/1001", so tests can compare strings without rounding.
inline std::string Ratio(AVRational r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

}  // namespace probe_detail

// One entry per stream: "codec_type", "codec_name", "codec_tag" (0x%04x),
// "width", "height", "r_frame_rate", "sample_rate", "channels",
// "bits_per_sample", "packets" and "nb_read_frames" (frames the decoder
// delivered). Empty when the file cannot be read.
inline std::vector<StreamInfo> ProbeStreams(const std::filesystem::path& file) {
    probe_detail::Input in(file);
    std::vector<StreamInfo> streams;
    if (!in.ctx) return streams;
    // decoders, streams, frames and packets all share the stream index. The pointers let the
    // vector grow without copying a Decoder, whose destructor frees its context.
    std::vector<std::unique_ptr<probe_detail::Decoder>> decoders;
    std::vector<long> frames(in.ctx->nb_streams, 0), packets(in.ctx->nb_streams, 0);
    for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
        const AVStream* st = in.ctx->streams[i];
        const AVCodecParameters* p = st->codecpar;
        StreamInfo s;
        // The library returns null for an unknown type, and a std::string must not be built from
        // null.
        s["codec_type"] = av_get_media_type_string(p->codec_type) ? av_get_media_type_string(p->codec_type) : "?";
        s["codec_name"] = avcodec_get_name(p->codec_id);
        char tag[16];
        // Four digits are a minimum: tag 1 gives "0x0001", while the four characters "H264" are
        // stored low byte first and give "0x34363248".
        std::snprintf(tag, sizeof tag, "0x%04x", p->codec_tag);
        s["codec_tag"] = tag;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
            s["width"] = std::to_string(p->width);
            s["height"] = std::to_string(p->height);
            s["r_frame_rate"] = probe_detail::Ratio(st->r_frame_rate);
        } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
            s["sample_rate"] = std::to_string(p->sample_rate);
            s["channels"] = std::to_string(p->ch_layout.nb_channels);
            s["bits_per_sample"] = std::to_string(p->bits_per_coded_sample);
        }
        streams.push_back(std::move(s));
        decoders.push_back(std::make_unique<probe_detail::Decoder>(st));
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // One packet may yield no frame or several, so this receives until the decoder wants more
    // input, has ended or fails. The callers check that ctx is set.
    auto drain = [&](unsigned i) {
        while (avcodec_receive_frame(decoders[i]->ctx, frame) == 0) ++frames[i];
    };
    while (av_read_frame(in.ctx, pkt) >= 0) {
        const unsigned i = static_cast<unsigned>(pkt->stream_index);
        // Counted before decoding, so packets of a stream without a decoder, or ones the decoder
        // rejects, are included.
        ++packets[i];
        if (decoders[i]->ctx && avcodec_send_packet(decoders[i]->ctx, pkt) >= 0) drain(i);
        av_packet_unref(pkt);
    }
    for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
        // A null packet marks the end of input and releases frames the decoder still holds back.
        // If 10 packets had given 8 frames with 2 held, the count would stay at 8 without this.
        if (decoders[i]->ctx && avcodec_send_packet(decoders[i]->ctx, nullptr) >= 0) drain(i);
        streams[i]["packets"] = std::to_string(packets[i]);
        streams[i]["nb_read_frames"] = std::to_string(frames[i]);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return streams;
}

// Frame n of the first video stream as top-down 24-bit blue, green, red rows;
// empty when there is no such frame.
inline std::vector<std::uint8_t> DecodeVideoFrame(const std::filesystem::path& file, int n) {
    probe_detail::Input in(file);
    std::vector<std::uint8_t> out;
    if (!in.ctx) return out;
    const int index = av_find_best_stream(in.ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return out;
    probe_detail::Decoder dec(in.ctx->streams[index]);
    if (!dec.ctx) return out;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int seen = 0;
    // A filled out is the signal to stop, both here and in the reading loop below.
    auto take = [&]() {
        while (out.empty() && avcodec_receive_frame(dec.ctx, frame) == 0) {
            // Counts from 0 in the order the decoder delivers. For n = 2, two frames are skipped
            // and the third is converted; a negative n matches none.
            if (seen++ != n) continue;
            const int w = frame->width, h = frame->height;
            // Source and target sizes are equal, so only the pixel format changes.
            SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_BGR24,
                                             SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
            if (!sws) return;
            // The cast makes the product std::size_t from the start: 640 x 448 needs 860160 bytes.
            out.resize(static_cast<std::size_t>(w) * h * 3);
            std::uint8_t* dst[1] = {out.data()};
            // Rows are packed without padding, the layout FlipRows also produces, so the two
            // results can be compared byte for byte.
            const int dstStride[1] = {3 * w};
            sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dstStride);
            sws_freeContext(sws);
        }
    };
    while (out.empty() && av_read_frame(in.ctx, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(dec.ctx, pkt) >= 0) take();
        av_packet_unref(pkt);
    }
    // Frame n may be among those the decoder holds until the input ends.
    if (out.empty() && avcodec_send_packet(dec.ctx, nullptr) >= 0) take();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return out;
}

// The stored bytes of the first audio stream.
inline std::vector<std::uint8_t> ExtractAudio(const std::filesystem::path& file) {
    probe_detail::Input in(file);
    std::vector<std::uint8_t> out;
    if (!in.ctx) return out;
    const int index = av_find_best_stream(in.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in.ctx, pkt) >= 0) {
        // Packet payloads are joined in file order without decoding, so the container's chunk
        // headers are left out.
        if (pkt->stream_index == index) out.insert(out.end(), pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return out;
}

// Key-frame flags of the video packets: "K" for a key frame, "_" otherwise.
inline std::string VideoPacketFlags(const std::filesystem::path& file) {
    probe_detail::Input in(file);
    std::string flags;
    if (!in.ctx) return flags;
    const int index = av_find_best_stream(in.ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in.ctx, pkt) >= 0) {
        // One character per packet in stored order, from the flag the demuxer set; nothing is
        // decoded. A key frame every fifth gives "K____K____".
        if (pkt->stream_index == index) flags += (pkt->flags & AV_PKT_FLAG_KEY) ? 'K' : '_';
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return flags;
}

// Top-down rows of a bottom-up bitmap.
inline std::vector<std::uint8_t> FlipRows(const std::uint8_t* bottomUp, int w, int h) {
    // Source rows are taken as unpadded: w = 2 means 6 bytes a row, not the 8 of a bitmap aligned
    // to four bytes.
    const std::size_t row = static_cast<std::size_t>(w) * 3;
    std::vector<std::uint8_t> out(row * h);
    // With h = 3, output row 0 comes from source row 2, row 1 from row 1 and row 2 from row 0.
    for (int y = 0; y < h; ++y) std::copy_n(bottomUp + (h - 1 - y) * row, row, out.data() + y * row);
    return out;
}

}  // namespace kestrel::test
