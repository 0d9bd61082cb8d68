// The command line as a script sees it: exit statuses, one-line messages in
// one style ("kestrel: COMMAND: what: why"), the same words for the same
// cause in every command, and failures of standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "recording/block_builder.h"
#include "recording/header_check.h"
#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::RunCommand;
using test::ShellQuote;

// Runs the built command in a shell and compares its exit status, standard output and standard
// error with the expected text. The fixture gives each test a fresh temporary folder with a small
// recording in it, and the tests pass argument strings, often from a table, to Kestrel(), which
// fixes the environment. The sound test builds its own line because it needs another audio driver.
// Status 1 goes with a failure over the input or output at hand, status 2 with arguments refused
// as such. Paths reach the shell quoted but are compared unquoted, as the messages print them.
std::string Cli() { return ShellQuote(test::KestrelCli()); }

// The arguments go into the shell line as they are, so a caller must quote paths itself and may
// add a redirection such as " >/dev/full". TZ=UTC keeps the dates in expected messages the same on
// every machine, and the dummy driver lets play run without a sound device.
test::CommandResult Kestrel(const std::string& args) {
    // The bound only keeps a command that would hang from hanging the test (timeout exits 124).
    return RunCommand("TZ=UTC KESTREL_PASSWORD=x SDL_AUDIODRIVER=dummy timeout -s KILL 60 " + Cli() + " " + args);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // compare() clamps the length to what the text has, so a text shorter than the prefix is
    // unequal instead of out of range; an empty prefix matches any text.
    return text.compare(0, prefix.size(), prefix) == 0;
}

class CliContract : public ::testing::Test {
protected:
    void SetUp() override {
        // Two channels, two blocks a second apart.
        test::RecordingBuilder rb(test::TimestampHeader(1700000000, 0x0003, 0, KS_ROOK));
        // The low four bits of the frame argument are the channel number less one: 0x30 is CH1 and
        // 0x31 is CH2. Both channels start with a key frame, and messages below list exactly "CH1,
        // CH2".
        rb.Append(test::KeyVideoFrame(0x30)).Append(test::KeyVideoFrame(0x31)).PadBlock();
        // The padding must come before the new header, so that the later time starts on a block of
        // its own. 1700000000 is 2023-11-14 22:13:20 UTC, and the time messages below quote that
        // second and the next.
        rb.SetHeader(test::TimestampHeader(1700000001, 0x0003, 0, KS_ROOK));
        // The last four bytes are a bare video start code, which gives CH2's delta frame a start
        // code behind it.
        rb.Append(test::DeltaVideoFrame(0x30)).Append(test::DeltaVideoFrame(0x31)).Append({0, 0, 1, 0xF8});
        // The finished file is 16384 bytes, four blocks of 4096. The clip case with --to 99999999
        // quotes that size, so a change to the frames above can change its message.
        test::WriteFileBytes(rec, rb.Finish());
    }
    test::TempDir dir;
    // Must stay declared after dir: members are initialised in order of declaration, and this path
    // is built from the folder.
    const fs::path rec = dir / "rec.KSR";
};

// Inputs that are not recordings: each of the reading commands says so in the
// same words and exits 1, and leaves no output behind.
TEST_F(CliContract, NotARecordingInEveryReadingCommand) {
    // The seed is fixed, and the standard defines this generator's sequence, so the noise is the
    // same on every run and a failure can be repeated.
    std::mt19937 random(7);
    Bytes noise(64 * 4096);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    test::WriteFileBytes(dir / "noise.bin", noise);
    std::string text;
    // One line is 50 bytes, so the text is 20000 bytes: four whole blocks and a part of a fifth.
    for (int i = 0; i < 400; ++i) text += "This is a line of text, not a recording of a DVR.\n";
    test::WriteFileBytes(dir / "notes.txt", Bytes(text.begin(), text.end()));
    // An executable: the command itself.
    fs::copy_file(test::KestrelCli(), dir / "program.elf");
    // Rounds up, because the message counts a partial last block too; the text file above gives
    // (20000 + 4095) / 4096 = 5.
    const std::uint64_t elfBlocks = (fs::file_size(dir / "program.elf") + 4095) / 4096;

    struct Input {
        fs::path path;
        std::uint64_t blocks;
    } inputs[] = {
        {dir / "noise.bin", 64},
        {dir / "notes.txt", (text.size() + 4095) / 4096},
        {dir / "program.elf", elfBlocks},
    };
    // Every output name below starts with "out", which is what the folder scan at the end looks
    // for.
    const std::string out = (dir / "out").string();
    // The input path goes between the name and the rest, so each entry in "after" starts with a
    // space. The serve entry must fail before it waits for a client, or the run would end only at
    // the time limit.
    const struct {
        const char* name;
        std::string after;
    } commands[] = {
        {"info", " --json"},
        {"play", " --no-audio --seconds 5"},
        {"frames", " --channel 1 --yuv " + ShellQuote(out)},
        {"export", " " + ShellQuote(out + ".avi")},
        {"clip", " --from 0 --to 4096 " + ShellQuote(out)},
        {"serve", " --port 0 --once"},
    };
    for (const Input& in : inputs) {
        for (const auto& c : commands) {
            const auto r = Kestrel(std::string(c.name) + " " + ShellQuote(in.path.string()) + c.after);
            // Standard error is compared whole, so a second line or an extra warning fails the
            // test just as different wording would.
            const std::string expected = std::string("kestrel: ") + c.name + ": " + in.path.string() +
                                         ": not a recording (no valid block in " + std::to_string(in.blocks) +
                                         " blocks)\n";
            EXPECT_EQ(r.exitStatus, 1) << c.name << " " << in.path;
            EXPECT_EQ(r.err, expected) << c.name << " " << in.path;
            EXPECT_EQ(r.out, "") << c.name << " " << in.path;
        }
    }
    // The scan goes by prefix because export puts the channel into its file names: a leftover
    // could be called out-CH1.avi, which a check for out.avi alone would miss.
    for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(StartsWith(e.path().filename().string(), "out")) << e.path();
    }
}

// A short recording followed by unwritten space (zero or 0xFF blocks, as a recorder
// leaves its disk) is a recording; unwritten space alone, or one lone valid block in it, is not.
TEST_F(CliContract, ShortRecordingBeforeUnwrittenSpace) {
    const Bytes recording = test::ReadFileBytes(rec);
    // The fill has to begin on a block boundary; otherwise the first filled block would also hold
    // the recording's tail and the block counts below would be off.
    ASSERT_EQ(recording.size() % 4096, 0u);
    const Bytes oneBlock(recording.begin(), recording.begin() + 4096);
    const struct {
        const char* name;
        Bytes start;
        std::uint8_t fill;
        bool isRecording;
    } cases[] = {
        {"zeros.KSR", recording, 0x00, true},
        {"erased.KSR", recording, 0xFF, true},
        {"blank.KSR", {}, 0x00, false},
        {"lone.KSR", oneBlock, 0x00, false},
    };
    for (const auto& c : cases) {
        Bytes bytes = c.start;
        // resize() writes the fill only into the 40 added blocks and leaves the start as it was.
        // The recording grows from 4 to 44 blocks, the blank case has 40 and the lone block makes
        // 41, the number its message must give.
        bytes.resize(bytes.size() + 40 * 4096, c.fill);
        const fs::path path = dir / c.name;
        test::WriteFileBytes(path, bytes);
        const std::string blocks = std::to_string(bytes.size() / 4096);
        for (const char* command : {"info", "play --no-audio --seconds 5"}) {
            const auto r = Kestrel(std::string(command) + " " + ShellQuote(path.string()));
            if (c.isRecording) {
                EXPECT_EQ(r.exitStatus, 0) << command << " " << c.name << "\n" << r.err;
                // Status 0 alone is not enough: the words must not turn up as a mere warning
                // either.
                EXPECT_EQ(r.err.find("not a recording"), std::string::npos) << command << " " << c.name << r.err;
            } else {
                EXPECT_EQ(r.exitStatus, 1) << command << " " << c.name;
                EXPECT_NE(r.err.find(path.string() + ": not a recording (no valid block in " + blocks + " blocks)"),
                          std::string::npos)
                    << command << " " << c.name << r.err;
            }
        }
    }
}

// A short recording holds many blocks per second: when its time moves on only
// across a damaged stretch, it is a damaged recording all the same, also when
// the noise holds a header that passes its check with a time years away.
TEST_F(CliContract, RecordingWhoseTimeMovesOnOnlyAcrossDamage) {
    const std::string& source = test::SynthesisedRecording("two-seconds.KSR", "--seconds 2 --channels 2");
    // The damage is done to a copy in memory and written under another name, so the synthesised
    // file itself stays intact.
    Bytes bytes = test::ReadFileBytes(source);
    const std::size_t blocks = bytes.size() / 4096;
    ASSERT_GT(blocks, 16u);
    // The first block of the next second (format index 6: the time is bytes 0-3 of each header).
    std::size_t next = 1;
    while (next < blocks && std::equal(bytes.begin(), bytes.begin() + 4, bytes.begin() + next * 4096)) ++next;
    // Leaves enough good blocks on both sides of the damage. With next = 6, blocks 4 to 6 are
    // overwritten, so 0 to 3 remain before them, and at least five whole blocks follow.
    ASSERT_TRUE(next >= 6 && next + 6 < blocks) << next;
    std::mt19937 random(3);
    // Overwrites three blocks: the last two of the first second and the first of the next. No two
    // neighbouring good blocks then show the time moving on; it does so only across the noise.
    for (std::size_t i = (next - 2) * 4096; i < (next + 1) * 4096; ++i) bytes[i] = static_cast<std::uint8_t>(random());
    // The middle one of the three damaged blocks gets the plausible header, so there is noise on
    // both sides of it.
    std::uint8_t* chance = bytes.data() + (next - 1) * 4096;
    const std::uint8_t farOff[7] = {0x40, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01};  // 2004, big-endian
    std::copy(farOff, farOff + 7, chance);
    // The eighth header byte is the check over the seven before it, so it can be computed only
    // after they are copied in.
    chance[7] = HeaderCheck(chance, 7);    const fs::path path = dir / "damaged.KSR";
    test::WriteFileBytes(path, bytes);
    for (const char* command : {"info", "play --no-audio --speed 8 --seconds 5"}) {
        const auto r = Kestrel(std::string(command) + " " + ShellQuote(path.string()));
        EXPECT_EQ(r.exitStatus, 0) << command << "\n" << r.err;
        EXPECT_EQ(r.err.find("not a recording"), std::string::npos) << command << "\n" << r.err;
    }
}

// Messages: the exit status and the first words, for the same causes in every command.
TEST_F(CliContract, MessagesAndExitStatuses) {
    test::WriteFileBytes(dir / "empty.KSR", {});
    fs::create_directory(dir / "folder");
    const std::string r = ShellQuote(rec.string());
    const std::string y = ShellQuote((dir / "x.yuv").string());
    struct Case {
        std::string args;
        int status;
        std::string starts;  // the first line of standard error begins so
    };
    // Filled in two steps: three causes for each of the six reading commands, 18 cases, and then
    // the single cases listed below.
    std::vector<Case> cases;
    // The same causes in the words of every reading command.
    const std::pair<const char*, std::string> readers[] = {
        {"info", ""},
        {"play", " --no-audio"},
        {"frames", " --channel 1 --yuv " + y},
        {"export", " " + ShellQuote((dir / "x.avi").string())},
        {"clip", " --from 0 --to 10 " + ShellQuote((dir / "x.KSR").string())},
        {"serve", " --port 0 --once"},
    };
    for (const auto& [name, after] : readers) {
        const std::string k = std::string("kestrel: ") + name + ": ";
        const fs::path missing = dir / "missing.KSR";
        // The same cause must give the same words after the command's name and the path, so the
        // expected text is built once for all the readers.
        cases.push_back({std::string(name) + " " + ShellQuote(missing.string()) + after, 1,
                         k + missing.string() + ": No such file or directory"});
        cases.push_back({std::string(name) + " " + ShellQuote((dir / "folder").string()) + after, 1,
                         k + (dir / "folder").string() + ": is a directory, not a recording"});
        cases.push_back({std::string(name) + " " + ShellQuote((dir / "empty.KSR").string()) + after, 1,
                         k + (dir / "empty.KSR").string() + ": is empty"});
    }
    // Relative times count from the recording's first second, 22:13:20. "+1m" is therefore
    // 22:14:20, past the last block at 22:13:21, and --start +1 with --end +1 makes both ends
    // 22:13:21, an empty range that is refused. Numbers come back as typed, even 1e400, which no
    // double can hold.
    const std::vector<Case> more = {
        // Options named as given.
        {"play " + r + " --no-audio=yes", 2, "kestrel: play: --no-audio=yes: --no-audio takes no value"},
        {"info -v " + r, 2, "kestrel: info: -v: unknown option"},
        {"frames " + r + " -c 1 --yuv " + y, 2, "kestrel: frames: -c: unknown option (did you mean --channel?)"},
        {"info " + r + " --frobnicate", 2, "kestrel: info: --frobnicate: unknown option"},
        {"frames " + r + " --channel", 2, "kestrel: frames: --channel: needs a value"},
        {"frames " + r + " --channel 17 --yuv " + y, 2,
         "kestrel: frames: --channel 17: takes a whole number from 1 to 16"},
        // Limits as people write them.
        {"play " + r + " --seconds 1e9", 2, "kestrel: play: --seconds 1e9: takes a number from 0.001 to 31536000"},
        {"play " + r + " --speed 1e400", 2, "kestrel: play: --speed 1e400: takes 0.1 to 8, or 16, 32, 64"},
        {"clip " + r + " --from 0 --to 99999999 " + ShellQuote((dir / "x.KSR").string()), 1,
         "kestrel: clip: --from 0 --to 99999999: the range must lie inside the recording (16384 bytes)"},
        // A channel that is not there.
        {"frames " + r + " --channel 5 --yuv " + y, 1,
         "kestrel: frames: " + rec.string() + ": no pictures of CH5; the recording has CH1, CH2"},
        {"serve " + r + " --channel 5 --port 0 --once", 1,
         "kestrel: serve: " + rec.string() + ": no frames of CH5 to stream; the recording has CH1, CH2"},
        {"export " + r + " " + ShellQuote((dir / "x.avi").string()) + " --channels 5", 1,
         "kestrel: export: " + rec.string() + ": no video frames of the selected channels; the recording has CH1, CH2"},
        // Times.
        {"frames " + r + " --channel 1 --yuv " + y + " --end +1 --duration 2", 2,
         "kestrel: frames: give --end or --duration, not both"},
        {"frames " + r + " --channel 1 --yuv " + y + " --start 25:00:00", 2,
         "kestrel: frames: --start: \"25:00:00\" is not a time"},
        {"clip " + r + " --from 0 --start +1 " + ShellQuote((dir / "x.KSR").string()), 2,
         "kestrel: clip: give bytes (--from, --to) or times, not both"},
        {"frames " + r + " --channel 1 --yuv " + y + " --start +1m", 1,
         "kestrel: frames: " + rec.string() + ": no block between 2023-11-14 22:14:20 and the end (the recording runs "
         "from 2023-11-14 22:13:20 to 2023-11-14 22:13:21)"},
        {"clip " + r + " --start +1 --end +1 " + ShellQuote((dir / "x.KSR").string()), 1,
         "kestrel: clip: --end 2023-11-14 22:13:21 does not lie after --start 2023-11-14 22:13:21"},
        // The output checked before anything connects.
        {"record --host 127.0.0.1 --port 9 --seconds 5 --out " + ShellQuote((dir / "no" / "x.KSR").string()), 1,
         "kestrel: record: cannot create " + (dir / "no" / "x.KSR").string() + ": No such file or directory"},
        {"record --host 127.0.0.1 --port 9 --seconds 5 --out " + ShellQuote((dir / "folder").string()), 1,
         "kestrel: record: " + (dir / "folder").string() + ": is not a regular file"},
        // The top level.
        {"frobnicate", 2, "kestrel: frobnicate: unknown command"},
        {"help frobnicate", 2, "kestrel: help: frobnicate: unknown command"},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const Case& c : cases) {
        const auto got = Kestrel(c.args);
        EXPECT_EQ(got.exitStatus, c.status) << c.args << "\n" << got.err;
        // Only the beginning is compared, so a message may go on after these words, for instance
        // with a hint on usage.
        EXPECT_TRUE(StartsWith(got.err, c.starts)) << c.args << "\nwanted: " << c.starts << "\ngot:    " << got.err;
        // A failure with status 1 has to be exactly one line, ended by a newline. Status 2 is left
        // out of the count, so its message may take more lines.
        if (c.status == 1) {
            EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << "one line: " << c.args << "\n" << got.err;
        }
        // Limits must be printed in plain digits, never in exponent form such as 1e+09.
        EXPECT_EQ(got.err.find("1e+"), std::string::npos) << got.err;
    }
    // Checked once after all the cases: a refused command leaves neither an output file nor a
    // newly made folder. x-CH5.avi is the name export would give channel 5.
    EXPECT_FALSE(fs::exists(dir / "x.yuv"));
    EXPECT_FALSE(fs::exists(dir / "x-CH5.avi"));
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(CliContract, VersionAndHelpOfACommand) {
    const auto version = Kestrel("--version");
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_TRUE(StartsWith(version.out, "kestrel ")) << version.out;
    // "kestrel " is eight characters long, so index 8 is the first one of the version; the size
    // test has to come first. The cast is needed because isdigit() is undefined for negative char
    // values.
    EXPECT_TRUE(version.out.size() > 8 && std::isdigit(static_cast<unsigned char>(version.out[8]))) << version.out;
    for (const char* name : {"info", "frames", "play", "clip", "export", "record", "serve", "synth", "disks"}) {
        const auto help = Kestrel(std::string("help ") + name);
        const auto own = Kestrel(std::string(name) + " --help");
        EXPECT_EQ(help.exitStatus, 0) << name;
        EXPECT_TRUE(StartsWith(help.out, std::string("usage: kestrel ") + name)) << help.out;
        // Both ways of asking must print the same text, so the usage check above holds for either.
        EXPECT_EQ(help.out, own.out) << name;
    }
    const auto all = Kestrel("help");
    EXPECT_NE(all.out.find("--quiet"), std::string::npos) << all.out;
}

// Without a sound device, one line says so and why; the sound libraries' own
// lines do not reach standard error.
TEST_F(CliContract, NoSoundDeviceIsOneLine) {
    // The two settings fail at different points: the first names a real driver with a device that
    // does not exist, the second a driver that does not exist. Kestrel() is not used here because
    // it sets the dummy driver.
    for (const char* env : {"SDL_AUDIODRIVER=alsa AUDIODEV=kestrel-no-such-device", "SDL_AUDIODRIVER=kestrel-none"}) {
        const auto r =
            RunCommand(std::string(env) + " " + Cli() + " play " + ShellQuote(rec.string()) + " --seconds 0.3");
        EXPECT_EQ(r.exitStatus, 0) << env << "\n" << r.err;
        // The play's own line at its end may follow; nothing else.
        std::string said = r.err;
        const std::string end = "end of the recording reached\n";
        // Takes the closing line off only when something stands before it. If standard error held
        // nothing else, it would stay and fail the check for the sound message.
        if (said.size() > end.size() && said.compare(said.size() - end.size(), end.size(), end) == 0)
            said.resize(said.size() - end.size());
        EXPECT_TRUE(StartsWith(said, "kestrel: no sound device (")) << env << "\n" << r.err;
        const std::string tail = "); playing without sound\n";
        EXPECT_TRUE(said.size() > tail.size() && said.compare(said.size() - tail.size(), tail.size(), tail) == 0)
            << env << "\n" << r.err;
        // The reason in the brackets may be any text, so the start and the end are matched apart.
        // The newline count then rules out further lines between them.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << env << "\n" << r.err;
        EXPECT_NE(r.out.find("\"audio_bytes\": 0"), std::string::npos) << r.out;
    }
}

// Every writer of standard output fails on a write error instead of exiting 0.
TEST_F(CliContract, WriteErrorsOfStandardOutputFail) {
    // Empty folders stand in for the system's own, so the disks command does not depend on the
    // machine's real disks.
    fs::create_directory(dir / "sys");
    fs::create_directory(dir / "dev");
    const std::string r = ShellQuote(rec.string());
    const std::string commands[] = {
        "info " + r + " --json",
        "info " + r,
        "play " + r + " --no-audio",
        "disks --json --sys-block " + ShellQuote((dir / "sys").string()) + " --dev " +
            ShellQuote((dir / "dev").string()),
        "clip " + r + " --from 0 --to 8192 " + ShellQuote((dir / "c.KSR").string()),
        "export " + r + " " + ShellQuote((dir / "e.avi").string()),
        "info --help",
        "--version",
    };
    for (const std::string& c : commands) {
        const auto ok = Kestrel(c);
        // The plain run must succeed first; it shows that the failure below comes from the output
        // and not from the arguments.
        EXPECT_EQ(ok.exitStatus, 0) << c << "\n" << ok.err;
        // Writes to /dev/full fail with "No space left on device". Output as short as that of
        // --version may sit in a buffer until the end, so a command has to check its last flush
        // too.
        const auto full = Kestrel(c + " >/dev/full");
        EXPECT_EQ(full.exitStatus, 1) << c;
        EXPECT_NE(full.err.find("cannot write the standard output: No space left on device"), std::string::npos)
            << c << "\n" << full.err;
    }
}

}  // namespace
}  // namespace kestrel
