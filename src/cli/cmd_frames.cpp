// `kestrel frames`: decodes one channel of a recording and writes its pictures.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/format_choice.h"
#include "cli/time_range.h"
#include "recording/recording_check.h"
#include "decode/colour.h"
#include "decode/video_decoder.h"
#include "engine/exact_pictures.h"
#include "recording/stream_source.h"

namespace kestrel::cli {

namespace {

// Shown by --help and also passed to every UsageError call below, so a new option has to be added
// here as well as in kHelp and in the Args lists of RunFrames.
constexpr const char* kUsage =
    "kestrel frames PATH --channel N (--yuv FILE | --bmp DIR) [--reverse] [--max K] [--force] [--format-index N]\n"
    "                    [--disk] [--start TIME] [--end TIME | --duration D] [--quiet]";

// The numbers in this text are typed by hand: channels 1..16, format index 0..6 and the six-digit
// file names have to be kept in step with the checks in RunFrames and the name pattern in
// BmpWriter.
constexpr const char* kHelp =
    "Reads the recording forward and decodes channel N (1..16) in reading order, each delta frame on top\n"
    "of the channel's previous picture (all zero before its first picture). After every successful decode\n"
    "the picture is written; frames that fail to parse or decode are skipped. A dual picture (format\n"
    "index 5) belongs to its left channel and is written whole.\n"
    "\n"
    "  --channel N         channel to decode, 1..16 (CH1 is the recording's channel 0)\n"
    "  --yuv FILE          write the pictures one after another to FILE (- for standard output),\n"
    "                      planar YCbCr 4:2:0 (Y, then Cb, then Cr; width x height x 3/2 bytes per\n"
    "                      picture), e.g. for ffmpeg -f rawvideo -pix_fmt yuv420p -s 640x224 -i -;\n"
    "                      pictures of another size than the first are left out\n"
    "  --bmp DIR           write one 24-bit BMP per picture into DIR (created when missing),\n"
    "                      named frame-000001.bmp, frame-000002.bmp, ...; a folder that holds\n"
    "                      such files of another channel is refused\n"
    "  --force             write into such a folder all the same, over its files\n"
    "  --reverse           write the pictures last first, each the same bytes as forward decoding\n"
    "                      gives for its frame (decoded from the key frame at or before it); a\n"
    "                      frame with no whole key frame before it (a damaged key frame, a channel\n"
    "                      that begins with delta frames) gets no picture, and the summary says how\n"
    "                      many were left out\n"
    "  --max K             stop after K pictures\n"
    "  --format-index N    video format index 0..6 (default: detected from the recording)\n"
    "  --disk              read PATH as a raw disk (implied for block devices)\n"
    "  --start TIME        only pictures of frames that begin in a block at or after TIME:\n"
    "                      \"YYYY-MM-DD HH:MM:SS\" on the recording's clock, \"HH:MM:SS\" on its first\n"
    "                      day, or +90s / +1:30 after its first time (decoding begins at the\n"
    "                      channel's key frame before it, so the pictures are whole); on a disk\n"
    "                      that has wrapped, the window is taken in time order\n"
    "  --end TIME          only frames in blocks before TIME\n"
    "  --duration D        the same as --end at --start + D (90s, 2m, 1h30m, 1:30)\n"
    "\n"
    "The output is made at the first picture: a channel without pictures leaves none, and fails\n"
    "(exit status 1) naming the channels the recording has. A summary line goes to standard error.\n"
    "PATH - (or /dev/stdin) reads standard input when it is a file or a disk (frames - ... < FILE);\n"
    "a recording from a pipe is refused: save it to a file first.\n";

// These two bounds size the reference picture and the RGB buffer, so a format with larger pictures
// needs them raised first.
constexpr int kMaxWidth = 640;
constexpr int kMaxHeight = 272;

// Lets the writers own a real file and standard output through the same File type, with no
// separate case in their code.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f && f != stdout) std::fclose(f);  // standard output is the process's, flushed at its end
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Low byte first, whatever the byte order of the machine: 0x1234 is stored as 34 12.
void PutLe16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
    // Byte i takes bits 8*i and up, so 54 becomes 36 00 00 00 in hexadecimal.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The file header's two reserved words belong to the program that writes the
// file: ours hold "KS" and the channel number (1..16), so a later run can tell
// which channel the pictures in a folder show.
constexpr std::uint8_t kBmpMark[2] = {'K', 'S'};

// File and information headers of a bottom-up 24-bit bitmap of w x h showing channel (0..15).
void BmpHeader(std::uint8_t (&h)[54], int w, int height, int channel) {
    // Bitmap rows are padded to a multiple of four bytes. A width of 640 needs 1920 bytes, already
    // a multiple; with height 224 the image is 430080 bytes and the size field below holds 430134.
    const std::uint32_t rowBytes = (static_cast<std::uint32_t>(w) * 3 + 3) & ~3u;
    const std::uint32_t imageBytes = rowBytes * static_cast<std::uint32_t>(height);
    // Clearing first matters: the fields not set below, such as compression and palette size, have
    // to be zero for a plain uncompressed bitmap.
    std::memset(h, 0, sizeof h);
    h[0] = 'B';
    h[1] = 'M';
    PutLe32(h + 2, 54 + imageBytes);
    h[6] = kBmpMark[0];
    h[7] = kBmpMark[1];
    PutLe16(h + 8, static_cast<unsigned>(channel + 1));
    // The pixels begin right after both headers, 14 + 40 = 54 bytes; the 40 below is the size of
    // the information header alone.
    PutLe32(h + 10, 54);
    PutLe32(h + 14, 40);
    PutLe32(h + 18, static_cast<std::uint32_t>(w));
    // A positive height tells readers that the bottom row comes first in the file.
    PutLe32(h + 22, static_cast<std::uint32_t>(height));
    PutLe16(h + 26, 1);
    PutLe16(h + 28, 24);
    PutLe32(h + 34, imageBytes);
    PutLe32(h + 38, 2835);  // 72 dots per inch
    PutLe32(h + 42, 2835);
}

// The decoding loops in RunFrames see only this interface, so neither has to know whether pictures
// go into one stream or into separate files.
class PictureWriter {
public:
    // RunFrames owns the writer through a pointer to this base, so the destructor must be virtual
    // for the derived writer's file and buffers to be released.
    virtual ~PictureWriter() = default;
    // False with `error` set when writing failed.
    virtual bool Write(const std::uint8_t* picture, int w, int h, std::string& error) = 0;
};

// Appends raw pictures with nothing between them. A reader finds picture k by size alone, which is
// why RunFrames passes on only pictures of the first one's size.
class YuvWriter : public PictureWriter {
public:
    explicit YuvWriter(File f, std::string path) : file_(std::move(f)), path_(std::move(path)) {}
    bool Write(const std::uint8_t* picture, int w, int h, std::string& error) override {
        // A full-size Y plane plus two quarter-size colour planes: 640 x 224 gives 215040 bytes.
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 / 2;
        // Flushing after each picture brings a full disk or a closed pipe to light at the picture
        // that met it, while errno still tells the reason, and hands a reading program whole
        // pictures as they come.
        if (std::fwrite(picture, 1, n, file_.get()) != n || std::fflush(file_.get()) != 0) {
            error = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

private:
    File file_;
    std::string path_;
};

// Writes each picture to a file of its own, opened and closed within one Write call, so pictures
// may differ in size from one to the next.
class BmpWriter : public PictureWriter {
public:
    BmpWriter(std::filesystem::path dir, int channel)
        : dir_(std::move(dir)), channel_(channel), rgb_(kMaxWidth * kMaxHeight * 3) {}
    bool Write(const std::uint8_t* picture, int w, int h, std::string& error) override {
        char name[32];
        // The count rises before use, so names begin at frame-000001.bmp. It starts over with each
        // writer, so a second run into the same folder writes over the first run's files.
        std::snprintf(name, sizeof name, "frame-%06d.bmp", ++count_);
        const std::string path = (dir_ / name).string();
        // The RGB buffer is allocated once for the largest picture and reused; w and h have to
        // stay within kMaxWidth and kMaxHeight.
        ConvertToDib24(rgb_.data(), picture, w, h);
        std::uint8_t header[54];
        BmpHeader(header, w, h, channel_);
        File f(std::fopen(path.c_str(), "wb"));
        if (!f) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
        // The pixels are tried only when the header went out whole, so a failure here leaves errno
        // from the write that failed.
        bool ok = std::fwrite(header, 1, sizeof header, f.get()) == sizeof header &&
                  std::fwrite(rgb_.data(), 1, n, f.get()) == n;
        // Kept now because the fclose and remove calls below may change errno before the message
        // is built.
        int reason = errno;
        // Buffered bytes may reach the disk only at fclose, so its result counts as part of the
        // write. release() gives up ownership first, or FileCloser would close the file a second
        // time. Testing ok last means the file is closed in either case and an earlier failure
        // keeps its own reason.
        if (std::fclose(f.release()) != 0 && ok) {
            ok = false;
            reason = errno;
        }
        if (!ok) {
            // A cut-off bitmap is no picture: it does not stay behind.
            std::remove(path.c_str());
            error = "cannot write " + path + ": " + std::strerror(reason);
            return false;
        }
        return true;
    }

private:
    std::filesystem::path dir_;
    int channel_;
    std::vector<std::uint8_t> rgb_;
    int count_ = 0;
};

// The first picture file in dir that this command wrote for another channel than
// `channel` (0..15), or one whose channel cannot be told; empty when there is none.
std::string OtherChannelPicture(const std::filesystem::path& dir, int channel, int* other) {
    std::error_code ec;
    // With the error code passed in, a folder that does not exist yet gives an empty loop instead
    // of an exception, so a first run finds no conflict. Entries come in no fixed order, so the
    // name reported is merely the first one met.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Length 16 is "frame-" (6), six characters and ".bmp" (4). The middle six are not checked
        // to be digits.
        if (name.size() != 16 || name.compare(0, 6, "frame-") != 0 || name.compare(12, 4, ".bmp") != 0) continue;
        // Ten bytes reach just past the two reserved words: the mark at offsets 6 and 7, the
        // channel number at 8 and 9.
        std::uint8_t h[10] = {};
        File f(std::fopen(entry.path().c_str(), "rb"));
        const bool read = f && std::fread(h, 1, sizeof h, f.get()) == sizeof h;
        // Undoes the + 1 of BmpHeader: bytes 03 00 after the mark give 3 - 1 = 2, which is CH3. A
        // file that is too short, cannot be opened or lacks the mark gives -1, which equals no
        // valid channel and so counts as a conflict.
        const int shown = read && h[6] == kBmpMark[0] && h[7] == kBmpMark[1] ? (h[8] | (h[9] << 8)) - 1 : -1;
        if (shown != channel) {
            *other = shown;
            return name;
        }
    }
    return {};
}

// Checks run from cheap to costly: options first, then the path, the format and the time window,
// then opening the recording. After that, --reverse takes a path of its own and returns; otherwise
// the forward loop runs. Both create the output through makeWriter at their first picture.
int RunFrames(const std::vector<std::string>& argv) {
    Args args(argv, {"channel", "yuv", "bmp", "max", "format-index", "start", "end", "duration"}, {"disk", "force", "reverse"});
    if (args.help()) {
        std::printf("usage: %s\n\n%s", kUsage, kHelp);
        return FinishOutput();
    }
    if (!args.ok()) return UsageError("frames", args.error(), kUsage);
    if (args.positional().size() != 1) return UsageError("frames", "give exactly one recording", kUsage);
    const auto channel = args.integer("channel", 1, kMaxChannels);
    const auto maxPictures = args.integer("max", 1, 1'000'000'000);
    const auto formatIndex = args.integer("format-index", 0, 6);
    // Asked again because the integer calls above check their ranges; a bad --channel value is
    // then reported as such and not as a missing option.
    if (!args.ok()) return UsageError("frames", args.error(), kUsage);
    if (!channel) return UsageError("frames", "--channel: is required", kUsage);
    // Equal means both or neither was given; either way there is no single output to write.
    if (args.has("yuv") == args.has("bmp")) return UsageError("frames", "give one of --yuv and --bmp", kUsage);
    std::string timeError;
    if (!CheckTimeOptions(args, &timeError)) return UsageError("frames", timeError, kUsage);
    const bool toStdout = args.has("yuv") && *args.value("yuv") == "-";
    // Raw picture bytes would only garble a terminal, so this is refused before the recording is
    // touched.
    if (toStdout && isatty(STDOUT_FILENO)) {
        return UsageError("frames", "--yuv -: standard output is a terminal; send it to a pipe or a file", kUsage);
    }
    // From here on channels count from 0; messages add the 1 back.
    const int wanted = static_cast<int>(*channel) - 1;
    // "-" is standard input: a file or disk given with < is read; a pipe is refused, saying why.
    const std::string path = args.positional()[0] == "-" ? "/dev/stdin" : args.positional()[0];

    bool blockDevice = false;
    // Also fills blockDevice, so it has to run before disk is worked out on the next line.
    if (auto problem = RecordingPathProblem(path, &blockDevice)) return Fail(*problem);
    const bool disk = args.has("disk") || blockDevice;
    if (auto problem = NotARecording(path, disk)) return Fail(*problem);
    // Settled once and handed to the time window, the sources and the decoders, so all of them
    // read the recording with the same format.
    const int format = ChooseFormatIndex("frames", path, disk, formatIndex).index;
    BlockRange range;
    // With no time options the upper bound stays at the largest value, so the end-of-window test
    // in the loop does not cut a recording short.
    range.to = UINT64_MAX;
    if (HasTimeOptions(args) && !ResolveTimeRange(args, path, disk, format, &range, &timeError)) {
        return Fail(timeError);
    }

    // Open the recording before creating any output, so bad input leaves nothing behind.
    StreamSource source;
    // Cleared so that a value left by an earlier call is not reported as the reason; if it is
    // still 0 after a failed Open, the general wording is used.
    errno = 0;
    if (!source.Open(path, disk)) {
        return Fail(path + ": " + (errno ? std::strerror(errno) : "cannot be opened"));
    }
    // Besides giving a clear message, this keeps the size that the progress figures divide by from
    // being zero.
    if (source.GetSize() == 0) return Fail(path + ": is empty");
    source.SetFormatIndex(format);

    // The output is made at the first picture, so a channel without any leaves no empty file (or folder).
    std::unique_ptr<PictureWriter> writer;
    // Only folders need this check; a --yuv file is simply replaced.
    if (args.has("bmp") && !args.has("force")) {
        // Pictures of two channels under the same numbers would be taken for one sequence.
        const std::filesystem::path dir = *args.value("bmp");
        int other = -1;
        const std::string found = OtherChannelPicture(dir, wanted, &other);
        if (!found.empty()) {
            const std::string whose = other >= 0 ? "CH" + std::to_string(other + 1) : "another program";
            return Fail(dir.string() + " already holds pictures of " + whose + " (" + found +
                        "): give another folder, or --force to write over them");
        }
    }
    // Fills writer, or returns false with the reason in why and writer still null. Callers test
    // writer first, so it succeeds at most once per run.
    auto makeWriter = [&](std::string& why) -> bool {
        if (toStdout) {
            // Wrapping stdout in File is fine because FileCloser leaves it open.
            writer = std::make_unique<YuvWriter>(File(stdout), "standard output");
        } else if (auto yuv = args.value("yuv")) {
            // Mode "wb" empties an existing file, and since this waits for the first picture, a
            // run that finds none leaves the old file as it was.
            File f(std::fopen(yuv->c_str(), "wb"));
            if (!f) {
                why = "cannot create " + *yuv + ": " + std::strerror(errno);
                return false;
            }
            writer = std::make_unique<YuvWriter>(std::move(f), *yuv);
        } else {
            const std::string bmp = *args.value("bmp");
            std::error_code ec;
            std::filesystem::create_directories(bmp, ec);
            // This test decides, not the result of create_directories, so a folder that was
            // already there is accepted. It also overwrites ec; ENOTDIR supplies the wording when
            // the path exists but is something else and ec holds no error.
            if (!std::filesystem::is_directory(bmp, ec)) {
                why = "cannot create the folder " + bmp + ": " +
                      (ec ? ec.message() : std::string(std::strerror(ENOTDIR)));
                return false;
            }
            writer = std::make_unique<BmpWriter>(std::filesystem::path(bmp), wanted);
        }
        return true;
    };
    // This path reads through a second source opened on the same path; the one opened above serves
    // only for its size.
    if (args.has("reverse")) {
        // Last first: each picture decoded from its key frame, so it is the one forward decoding shows.
        std::unique_ptr<PlaybackSource> backward = MakeStreamSource();
        errno = 0;
        if (!backward->Open(path, disk)) {
            return Fail(path + ": " + (errno ? std::strerror(errno) : "cannot be opened"));
        }
        backward->SetFormatIndex(format);
        ReversePictures reverse(*backward, format, wanted);
        reverse.Restart(range.from, range.to);
        Progress progress("frames");
        const double size = static_cast<double>(source.GetSize());
        long long written = 0;
        long long otherSize = 0;
        int width = 0, height = 0;
        std::string error;
        ExactPicture picture;
        while (reverse.Next(picture)) {
            // Pictures come from the end towards the beginning, so the share done is what lies
            // behind: a start at three quarters of the size shows as 0.25.
            progress.Update(1.0 - static_cast<double>(picture.start) / size);
            // The first picture written fixes the size of a YUV stream, here the last one in time.
            // BMP files carry their own size and skip this test.
            if (args.has("yuv") && written > 0 && (picture.width != width || picture.height != height)) {
                ++otherSize;
                continue;
            }
            width = picture.width;
            height = picture.height;
            if (!writer && !makeWriter(error)) return Fail(error);
            if (!writer->Write(picture.data, width, height, error)) return Fail(error);
            // Without --max the limit is -1, which a count that starts at 0 and rises never
            // equals. Only pictures really written count towards it.
            if (++written == maxPictures.value_or(-1)) break;
        }
        progress.Done();
        const std::string leftOut = std::to_string(reverse.LeftOut()) +
                                    " pictures left out (no whole key frame before them, so they could not be exact)";
        // No picture means makeWriter never ran, so there is no output to clean up.
        if (written == 0) {
            std::string why = "no pictures of CH" + std::to_string(wanted + 1);
            if (HasTimeOptions(args)) why += " between the times";
            return Fail(path + ": " + why + "; " + leftOut);
        }
        std::fprintf(stderr, "frames: %lld pictures of CH%d (%dx%d), last first, %s", written, wanted + 1, width,
                     height, leftOut.c_str());
        if (otherSize > 0) std::fprintf(stderr, ", %lld pictures of another size left out", otherSize);
        std::fputc('\n', stderr);
        return kExitOk;
    }

    // One bit per channel met, gathered for the failure message: CH2 and CH5 set bits 1 and 4,
    // giving 0x12.
    std::uint32_t channelsSeen = 0;

    VideoDecoder decoder;
    decoder.SetFormat(format);
    // ReadForward is given only a pointer, no length, so the buffer has to have the full
    // kFrameBufferSize.
    std::vector<std::uint8_t> frame(kFrameBufferSize);
    // The channel's reference picture: delta frames update it in place.
    std::vector<std::uint8_t> picture(kMaxWidth * kMaxHeight * 3 / 2, 0);

    Progress progress("frames");
    const double size = static_cast<double>(source.GetSize());
    long long written = 0;
    long long failed = 0;
    long long otherSize = 0;
    const bool yuv = args.has("yuv");
    int width = 0, height = 0;
    std::string error;
    // The window's spans in time order (two when it runs on over a ring's wrap). Each is
    // decoded from the channel's key frame before it, so its pictures are those that
    // decoding the whole recording gives, at the cost of the window alone.
    struct Span {
        // Half-open: a frame starting exactly at from is written, one starting exactly at to is
        // not.
        std::uint64_t from, to;
    };
    std::vector<Span> spans{{range.from, range.to}};
    if (range.wraps) spans.push_back({range.wrapFrom, range.wrapTo});
    bool stopped = false;
    for (const Span& span : spans) {
        // The break at the --max limit leaves only the inner loop; this flag keeps the next span
        // from starting.
        if (stopped) break;
        range.from = span.from;
        range.to = span.to;
        // The last argument is a channel mask: for CH3, wanted is 2 and the mask is 4. A span that
        // begins at 0 has nothing before it to search.
        if (range.from > 0) source.SetPosition(DecodeStart(path, disk, format, range.from, 1u << wanted));
        else source.SetPosition(0);
        for (;;) {
            // Taken before the read, since ReadForward moves the position. It serves twice: to
            // tell the end from a skipped block, and to place the frame inside or outside the
            // window.
            const std::uint64_t before = source.GetPosition();
            const std::uint32_t n = source.ReadForward(frame.data());
            progress.Update(static_cast<double>(source.GetPosition()) / size);
            if (n == 0) {
                if (source.GetPosition() == before) break;  // end of the recording (or a read error)
                continue;                                   // a damaged block was passed over
            }
            // A frame belongs to the block it begins in; past the window there is nothing more to write.
            if (before >= range.to) break;
            if (source.IsAudio()) continue;
            // The channel and size asked of the decoder below are those of the frame parsed here,
            // so a frame that fails is dropped before they are read.
            if (decoder.ParseFrame(frame.data(), n) == 0) continue;
            // Noted before the filter on the wanted channel, so that a run without pictures can
            // name the others. The range test keeps the shift within the mask.
            if (decoder.GetChannel() >= 0 && decoder.GetChannel() < kMaxChannels) {
                channelsSeen |= 1u << decoder.GetChannel();
            }
            if (decoder.GetChannel() != wanted) continue;
            // False for the lead-in frames between the key frame and the window's start.
            const bool inWindow = before >= range.from;
            // Lead-in frames are decoded too, because later delta frames build on the picture they
            // leave. Their failures are not counted, so the summary speaks of the window alone.
            if (decoder.DecodeFrame(frame.data(), n, picture.data()) == 0) {
                if (inWindow) ++failed;
                continue;
            }
            if (!inWindow) continue;
            // A raw stream has one picture size: a picture of another (a damaged frame
            // header) would shift every picture after it.
            if (yuv && written > 0 && (decoder.GetWidth() != width || decoder.GetHeight() != height)) {
                // The frame has already been decoded into the reference picture by now; only its
                // output is left out.
                ++otherSize;
                continue;
            }
            width = decoder.GetWidth();
            height = decoder.GetHeight();
            if (!writer && !makeWriter(error)) return Fail(error);
            if (!writer->Write(picture.data(), width, height, error)) return Fail(error);
            if (++written == maxPictures.value_or(-1)) {
                stopped = true;
                break;
            }
        }
    }
    progress.Done();
    if (written == 0) {
        std::string has;
        for (int ch = 0; ch < kMaxChannels; ++ch) {
            // Bits are read from the lowest up, so bits 0 and 2 give "CH1, CH3".
            if ((channelsSeen >> ch) & 1u) has += (has.empty() ? "CH" : ", CH") + std::to_string(ch + 1);
        }
        std::string why = "no pictures of CH" + std::to_string(wanted + 1);
        if (HasTimeOptions(args)) why += " between the times";
        // Tells a channel whose frames were found but could not be decoded from one that has none
        // in the window.
        if (failed > 0) why += " (" + std::to_string(failed) + " frames failed to decode)";
        why += has.empty() ? "; the recording has no video frames" : "; the recording has " + has;
        return Fail(path + ": " + why);
    }
    // Goes to standard error because standard output may be carrying the pictures. The size is
    // that of the last picture written, which for BMP files may differ from earlier ones.
    std::fprintf(stderr, "frames: %lld pictures of CH%d (%dx%d)", written, wanted + 1, width, height);
    if (failed > 0) std::fprintf(stderr, ", %lld frames failed to decode", failed);
    if (otherSize > 0) std::fprintf(stderr, ", %lld pictures of another size left out", otherSize);
    std::fputc('\n', stderr);
    return kExitOk;
}

}  // namespace

// RunFrames sits in the unnamed namespace and cannot be called by name from other source files, so
// the command is reached through this registration.
KESTREL_COMMAND("frames", "decode one channel of a recording to YUV or BMP files", RunFrames);

}  // namespace kestrel::cli
