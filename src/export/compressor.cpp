/*
 * Holds the compressors that can be offered and the one choice the writers share. The list starts
 * with uncompressed frames and gains the candidates whose encoder libavcodec finds; both lookups
 * and the name list go through it.
 */
#include "export/compressor.h"

#include "export/av_library.h"

namespace kestrel {

const std::vector<CompressorInfo>& AvailableCompressors() {
    // Built on the first call and kept until the program ends, so the pointers returned by the
    // lookups stay valid.
    static const std::vector<CompressorInfo> list = [] {
        std::vector<CompressorInfo> all;
        all.push_back({kHandlerUncompressed, "uncompressed", "Full Frames (Uncompressed)", ""});
        const CompressorInfo candidates[] = {
            {MakeFourCC('M', 'J', 'P', 'G'), "mjpeg", "Motion JPEG", "mjpeg"},
            {MakeFourCC('F', 'F', 'V', '1'), "ffv1", "FFV1 lossless", "ffv1"},
            {MakeFourCC('F', 'M', 'P', '4'), "mpeg4", "MPEG-4 Part 2", "mpeg4"},
            {MakeFourCC('H', '2', '6', '4'), "h264", "H.264 (x264)", "libx264"},
        };
        // Returns before the encoder lookups, which need the library.
        if (!av::Loaded()) return all;  // writing will say why
        for (const CompressorInfo& c : candidates) {
            if (avcodec_find_encoder_by_name(c.encoder.c_str())) all.push_back(c);
        }
        return all;
    }();
    return list;
}

const CompressorInfo* FindCompressor(std::uint32_t handler) {
    // A cleared choice has handler 0, which no entry carries, so it is mapped to the uncompressed
    // one.
    if (handler == 0) handler = kHandlerUncompressed;
    for (const CompressorInfo& c : AvailableCompressors()) {
        if (c.handler == handler) return &c;
    }
    return nullptr;
}

const CompressorInfo* FindCompressorByName(const std::string& name) {
    for (const CompressorInfo& c : AvailableCompressors()) {
        // The match is exact, so "MJPEG" does not find "mjpeg".
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::string CompressorNameList() {
    std::string s;
    for (const CompressorInfo& c : AvailableCompressors()) {
        if (!s.empty()) s += ", ";
        s += c.name;
    }
    return s;
}

CompressorOptions& GlobalCompressorOptions() {
    static CompressorOptions options;
    return options;
}

}  // namespace kestrel
