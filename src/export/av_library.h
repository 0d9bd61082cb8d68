// FFmpeg's libraries are loaded when an AVI file is first written, not when
// the program starts: they pull in well over a hundred shared libraries, which
// every other command would pay for at start-up. Include this after the
// library headers; the calls below then go through the loaded table.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kestrel::av {

// This one list produces both the fields of Library and the dlsym lookups in Load, so the two
// cannot drift apart. The first argument has to be the name of a handle variable in Load (avutil,
// avcodec, avformat or swscale). A new function also needs a redirect at the end of this header;
// without one, calls to it would bypass the table and need the library at link time.
#define KESTREL_AV_FUNCTIONS(X) \
    X(avutil, av_channel_layout_default) \
    X(avutil, av_frame_alloc) \
    X(avutil, av_frame_free) \
    X(avutil, av_frame_get_buffer) \
    X(avutil, av_frame_make_writable) \
    X(avutil, av_log_set_level) \
    X(avutil, av_mallocz) \
    X(avutil, av_opt_set) \
    X(avutil, av_opt_set_double) \
    X(avutil, av_reduce) \
    X(avutil, av_strerror) \
    X(avcodec, av_packet_alloc) \
    X(avcodec, av_packet_free) \
    X(avcodec, av_packet_rescale_ts) \
    X(avcodec, av_packet_unref) \
    X(avcodec, avcodec_alloc_context3) \
    X(avcodec, avcodec_find_encoder_by_name) \
    X(avcodec, avcodec_free_context) \
    X(avcodec, avcodec_open2) \
    X(avcodec, avcodec_parameters_from_context) \
    X(avcodec, avcodec_receive_packet) \
    X(avcodec, avcodec_send_frame) \
    X(avformat, av_guess_format) \
    X(avformat, av_write_frame) \
    X(avformat, av_write_trailer) \
    X(avformat, avformat_alloc_output_context2) \
    X(avformat, avformat_free_context) \
    X(avformat, avformat_new_stream) \
    X(avformat, avformat_write_header) \
    X(avformat, avio_closep) \
    X(avformat, avio_flush) \
    X(avformat, avio_open) \
    X(swscale, sws_freeContext) \
    X(swscale, sws_getCoefficients) \
    X(swscale, sws_getContext) \
    X(swscale, sws_scale) \
    X(swscale, sws_setColorspaceDetails)

// One pointer for each listed function, plus the outcome of loading. Load sets `loaded` only after
// the last symbol has been found, so true means the whole table is filled.
struct Library {
// The leading :: picks the library's own global declaration rather than the field being declared,
// so the pointer gets the exact signature from FFmpeg's headers. decltype does not evaluate its
// operand, so this adds no link-time reference. The lib argument is not used here.
#define KESTREL_AV_POINTER(lib, name) decltype(&::name) name = nullptr;
    KESTREL_AV_FUNCTIONS(KESTREL_AV_POINTER)
#undef KESTREL_AV_POINTER
    bool loaded = false;
    std::string error;  // why loading failed
};

// The table, loaded on first use (thread-safe). When loading failed, `loaded`
// is false and every pointer is null: callers test Loaded() first.
const Library& Get();
// Asking is enough to trigger the load, so the first call may be slow. On failure the reason is
// copied to `error` unless that is null; on success `error` is left untouched.
bool Loaded(std::string* error = nullptr);

}  // namespace kestrel::av

#ifndef KESTREL_AV_LIBRARY_IMPL
// The redirects take no parameters, so they work for a call and for taking the pointer alike. The
// name inside its own replacement is not expanded again and so ends up as the field of Library.
// They have to follow FFmpeg's declarations and the struct above, which they would otherwise
// rewrite. After a failed load such a call goes through a null pointer.
#define av_channel_layout_default (::kestrel::av::Get().av_channel_layout_default)
#define av_frame_alloc (::kestrel::av::Get().av_frame_alloc)
#define av_frame_free (::kestrel::av::Get().av_frame_free)
#define av_frame_get_buffer (::kestrel::av::Get().av_frame_get_buffer)
#define av_frame_make_writable (::kestrel::av::Get().av_frame_make_writable)
#define av_log_set_level (::kestrel::av::Get().av_log_set_level)
#define av_mallocz (::kestrel::av::Get().av_mallocz)
#define av_opt_set (::kestrel::av::Get().av_opt_set)
#define av_opt_set_double (::kestrel::av::Get().av_opt_set_double)
#define av_reduce (::kestrel::av::Get().av_reduce)
#define av_strerror (::kestrel::av::Get().av_strerror)
#define av_packet_alloc (::kestrel::av::Get().av_packet_alloc)
#define av_packet_free (::kestrel::av::Get().av_packet_free)
#define av_packet_rescale_ts (::kestrel::av::Get().av_packet_rescale_ts)
#define av_packet_unref (::kestrel::av::Get().av_packet_unref)
#define avcodec_alloc_context3 (::kestrel::av::Get().avcodec_alloc_context3)
#define avcodec_find_encoder_by_name (::kestrel::av::Get().avcodec_find_encoder_by_name)
#define avcodec_free_context (::kestrel::av::Get().avcodec_free_context)
#define avcodec_open2 (::kestrel::av::Get().avcodec_open2)
#define avcodec_parameters_from_context (::kestrel::av::Get().avcodec_parameters_from_context)
#define avcodec_receive_packet (::kestrel::av::Get().avcodec_receive_packet)
#define avcodec_send_frame (::kestrel::av::Get().avcodec_send_frame)
#define av_guess_format (::kestrel::av::Get().av_guess_format)
#define av_write_frame (::kestrel::av::Get().av_write_frame)
#define av_write_trailer (::kestrel::av::Get().av_write_trailer)
#define avformat_alloc_output_context2 (::kestrel::av::Get().avformat_alloc_output_context2)
#define avformat_free_context (::kestrel::av::Get().avformat_free_context)
#define avformat_new_stream (::kestrel::av::Get().avformat_new_stream)
#define avformat_write_header (::kestrel::av::Get().avformat_write_header)
#define avio_closep (::kestrel::av::Get().avio_closep)
#define avio_flush (::kestrel::av::Get().avio_flush)
#define avio_open (::kestrel::av::Get().avio_open)
#define sws_freeContext (::kestrel::av::Get().sws_freeContext)
#define sws_getCoefficients (::kestrel::av::Get().sws_getCoefficients)
#define sws_getContext (::kestrel::av::Get().sws_getContext)
#define sws_scale (::kestrel::av::Get().sws_scale)
#define sws_setColorspaceDetails (::kestrel::av::Get().sws_setColorspaceDetails)
#endif
