// `kestrel evidence` and `kestrel verify`, end to end. The packages are read
// here as BagIt bags with the test's own reading and sha256sum, not with the
// program's code; the framemd5 lists are made again with ffmpeg from the
// pictures `kestrel frames` writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;

std::string Cli() { return ShellQuote(test::KestrelCli()); }

// A newline at the end of the text gives no empty last entry, and an empty text gives no lines, so
// the sizes checked below count real lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "Label: value" fields of a tag file.
std::map<std::string, std::string> Fields(const fs::path& file) {
    std::map<std::string, std::string> fields;
    for (const std::string& line : Lines(test::ReadFileText(file))) {
        // Only the first ": " splits the line, so a value may hold colons itself, as the clock
        // times do.
        const auto colon = line.find(": ");
        if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

// The payload files of a bag, as paths relative to it.
std::set<std::string> PayloadFiles(const fs::path& bag) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(bag / "data")) {
        if (e.is_regular_file()) files.insert(fs::relative(e.path(), bag).generic_string());
    }
    return files;
}

// A BagIt reading of the test's own: the declaration, the manifests checked
// by sha256sum, every payload file listed, the Payload-Oxum. Empty when the
// bag holds; otherwise what is wrong.
std::string BagProblems(const fs::path& bag) {
    std::string problems;
    if (test::ReadFileText(bag / "bagit.txt") != "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n") {
        problems += "bagit.txt; ";
    }
    for (const char* manifest : {"manifest-sha256.txt", "tagmanifest-sha256.txt"}) {
        // The manifest's paths are relative to the bag, hence the cd. --strict makes a badly
        // formed line fail the check instead of just giving a warning, and --quiet leaves out the
        // OK lines, so the problem text holds only failures.
        const auto r = RunCommand("cd " + ShellQuote(bag.string()) + " && sha256sum --quiet --strict -c " + manifest);
        if (r.exitStatus != 0) problems += std::string(manifest) + ": " + r.out + r.err + "; ";
    }
    std::set<std::string> listed;
    for (const std::string& line : Lines(test::ReadFileText(bag / "manifest-sha256.txt"))) {
        // A line is 64 hex digits, two spaces and a path, so the path starts at 66 and the
        // shortest possible line, with a path of one character, has 67.
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0) problems += "manifest line " + line + "; ";
        else listed.insert(line.substr(66));
    }
    std::set<std::string> tagged;
    for (const std::string& line : Lines(test::ReadFileText(bag / "tagmanifest-sha256.txt"))) {
        if (line.size() > 66) tagged.insert(line.substr(66));
    }
    // The comparison is exact: a tag file left out of the tag manifest is as wrong as an
    // unexpected entry in it.
    if (tagged != std::set<std::string>{"bag-info.txt", "bagit.txt", "manifest-sha256.txt"}) problems += "tag manifest; ";
    const auto files = PayloadFiles(bag);
    if (files != listed) problems += "payload files differ from the manifest; ";
    std::uintmax_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(bag / f);
    const auto info = Fields(bag / "bag-info.txt");
    // Payload-Oxum is the number of payload bytes, a dot and the number of payload files: two
    // files of 6 and 70000 bytes give "70006.2".
    if (info.count("Payload-Oxum") == 0 ||
        info.at("Payload-Oxum") != std::to_string(bytes) + "." + std::to_string(files.size())) {
        problems += "Payload-Oxum; ";
    }
    // Only the length is checked here, ten characters as in 2026-01-02, because the day depends on
    // when the test runs.
    if (info.count("Bagging-Date") == 0 || info.at("Bagging-Date").size() != 10) problems += "Bagging-Date; ";
    return problems;
}

// A bag that holds gives status 0 and "valid" on standard output. Findings give status 1 and lines
// such as "changed: data/CH1.srt (...)", which the tests cut at " (" to compare the kind and the
// path without the explanation.
CommandResult Verify(const fs::path& bag) { return RunCommand(Cli() + " verify " + ShellQuote(bag.string())); }

// Builds one package for the whole suite, as synthesising and encoding for each test would be
// slow. The tests share package_ and must only read it; a test that spoils files works on a
// Copy(), otherwise its result would depend on the order in which the tests run.
class EvidencePackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Held by pointer so that TearDownTestSuite can remove the folder when the suite ends,
        // rather than at the exit of the program.
        dir_ = new TempDir;
        source_ = test::SynthesisedRecording("CAM.KSR", "--channels 4 --seconds 3");
        package_ = dir_->path() / "case-17";
        // The command keeps its export log and the clock corrections under XDG_DATA_HOME. A folder
        // of the suite's own keeps the user's data out of the test, and the test's entries out of
        // the user's log.
        const auto r = RunCommand("XDG_DATA_HOME=" + ShellQuote((dir_->path() / "share").string()) + " " + Cli() +
                                  " evidence " + ShellQuote(source_) + " --out " + ShellQuote(package_.string()) +
                                  " --case 'K-2026/17' --operator 'J. Smith' --note 'gate camera' -q");
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        out_ = r.out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A copy of the package to spoil.
    static fs::path Copy(const TempDir& into, const std::string& name) {
        // The name must be new within `into`: fs::copy without an overwrite option throws when a
        // file to be copied exists already.
        const fs::path copy = into.path() / name;
        fs::copy(package_, copy, fs::copy_options::recursive);
        return copy;
    }
    static TempDir* dir_;
    static std::string source_;
    static fs::path package_;
    static std::string out_;
};
TempDir* EvidencePackage::dir_ = nullptr;
std::string EvidencePackage::source_;
fs::path EvidencePackage::package_;
std::string EvidencePackage::out_;

TEST_F(EvidencePackage, IsAWholeBagWithTheMasterCopiesListsAndReport) {
    EXPECT_EQ(BagProblems(package_), "");
    const auto files = PayloadFiles(package_);
    std::set<std::string> expected{"data/CAM.KSR", "data/report.txt"};
    for (int ch = 1; ch <= 4; ++ch) {
        const std::string n = std::to_string(ch);
        // Each channel adds three files: a working copy named after the recording, and a frame
        // list and subtitles named after the channel alone.
        expected.insert({"data/CAM-CH" + n + ".avi", "data/CH" + n + ".framemd5", "data/CH" + n + ".srt"});
    }
    EXPECT_EQ(files, expected);
    // The master is the source, byte for byte (no time options: all of it), and stays a recording.
    EXPECT_EQ(test::ReadFileBytes(package_ / "data/CAM.KSR"), test::ReadFileBytes(source_));
    const auto info = RunCommand(Cli() + " info --json " + ShellQuote((package_ / "data/CAM.KSR").string()));
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    // The working copies play: H.264 (where the build has it) with the pictures' time burnt in.
    const auto probe = RunCommand("ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 " +
                                  ShellQuote((package_ / "data/CAM-CH2.avi").string()));
    // Only a readable video stream is asked for. The codec's name isn't compared, since it depends
    // on what the build offers.
    EXPECT_EQ(probe.exitStatus, 0) << probe.err;
    EXPECT_FALSE(probe.out.empty());
    // The facts, in the report and in bag-info.txt.
    const auto bagInfo = Fields(package_ / "bag-info.txt");
    EXPECT_EQ(bagInfo.at("Case"), "K-2026/17");
    EXPECT_EQ(bagInfo.at("Operator"), "J. Smith");
    EXPECT_EQ(bagInfo.at("Note"), "gate camera");
    EXPECT_EQ(bagInfo.at("Source-Kind"), "file");
    // The range is a start and an end in bytes, the end not included, so a whole recording runs
    // from 0 to its size.
    EXPECT_EQ(bagInfo.at("Source-Range"), "0-" + std::to_string(fs::file_size(source_)));
    // sha256sum prints the hash first, followed by the file's name; the first 64 characters are
    // the digest alone.
    const std::string sourceSha = RunCommand("sha256sum " + ShellQuote(source_)).out.substr(0, 64);
    EXPECT_EQ(bagInfo.at("Source-Range-SHA256"), sourceSha);
    EXPECT_EQ(bagInfo.count("Source-SHA256"), 0u);  // only with --hash-source
    const std::string report = test::ReadFileText(package_ / "data/report.txt");
    // The report is searched for the facts only, not compared whole, because it also holds the
    // time of the export, which changes with every run.
    for (const std::string& fact : {sourceSha, std::string("K-2026/17"), std::string("J. Smith"),
                                    std::string("gate camera"), std::string("Source kind:         file"),
                                    std::string("Exported at:")}) {
        EXPECT_NE(report.find(fact), std::string::npos) << fact << "\n" << report;
    }
    // Subtitles give each picture's time on the recorder's clock.
    const auto srt = Lines(test::ReadFileText(package_ / "data/CH1.srt"));
    ASSERT_GE(srt.size(), 3u);
    EXPECT_EQ(srt[0], "1");
    // A cue is a number, a line of times and the text. The 17 characters compared are the start
    // time (12) and the arrow with its blanks (5); the end time is left open, as it depends on the
    // length of the picture.
    EXPECT_EQ(srt[1].substr(0, 17), "00:00:00,000 --> ");
    // The cue text is the recorder's time and nothing more, because no clock correction is kept in
    // the suite's fresh data folder. With one, a second time in brackets would follow.
    EXPECT_EQ(srt[2], bagInfo.at("Recorder-Time-From"));
    EXPECT_EQ(Verify(package_).out, "valid\n");
}

// Ties the package's lists to an independent tool: the pictures are decoded from the packaged
// master, written as raw yuv420p and hashed by ffmpeg. Equal text means that anyone with ffmpeg
// can repeat the lists.
TEST_F(EvidencePackage, FrameListsAreWhatFfmpegComputesFromThePicturesOfTheMaster) {
    if (RunCommand("ffmpeg -version").exitStatus != 0) GTEST_SKIP() << "ffmpeg not installed";
    TempDir work;
    for (int ch = 1; ch <= 4; ++ch) {
        const fs::path yuv = work.path() / ("ch" + std::to_string(ch) + ".yuv");
        const auto frames = RunCommand(Cli() + " frames " + ShellQuote((package_ / "data/CAM.KSR").string()) +
                                       " --channel " + std::to_string(ch) + " --yuv " + ShellQuote(yuv.string()));
        ASSERT_EQ(frames.exitStatus, 0) << frames.err;
        const std::string list = test::ReadFileText(package_ / ("data/CH" + std::to_string(ch) + ".framemd5"));
        const auto dims = list.find("#dimensions 0: ");
        ASSERT_NE(dims, std::string::npos) << list;
        // Raw video carries no picture size, so ffmpeg has to be told it, and the list's own
        // header has it. The label "#dimensions 0: " is 15 characters long: for "#dimensions 0:
        // 704x576" the line has 22, and the 7 that remain are "704x576".
        const std::string size = list.substr(dims + 15, list.find('\n', dims) - dims - 15);
        const auto ffmpeg = RunCommand("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s " + size + " -i " +
                                       ShellQuote(yuv.string()) + " -f framemd5 -");
        ASSERT_EQ(ffmpeg.exitStatus, 0) << ffmpeg.err;
        // The whole text is compared, header lines included, so the package must write the format
        // exactly as ffmpeg does and not just the same hashes.
        EXPECT_EQ(list, ffmpeg.out) << "CH" << ch;
        // Two lists with headers but hardly any pictures would also be equal; this makes sure that
        // pictures were really compared.
        EXPECT_GT(Lines(list).size(), 20u);
    }
}

// One spoiled copy of the package per case: verify names the file and nothing else.
TEST_F(EvidencePackage, VerifyNamesEachFileThatChangedIsMissingOrWasAdded) {
    struct Case {
        const char* name;
        const char* file;                  // the file to spoil
        const char* how;                   // "flip", "remove", "add", "edit"
        std::vector<std::string> named;    // lines verify must print
        long at = -1;                      // the byte whose lowest bit flips; -1: the middle one
    };
    // The expected lines are compared as a whole and in order, so a finding too many fails a case
    // just as a missing one does. Spoiling a manifest is the one case with two findings, and they
    // come in the order payload first, tag files second.
    const std::vector<Case> cases = {
        {"master", "data/CAM.KSR", "flip", {"changed: data/CAM.KSR"}},
        {"copy", "data/CAM-CH3.avi", "flip", {"changed: data/CAM-CH3.avi"}},
        {"framemd5", "data/CH2.framemd5", "flip", {"changed: data/CH2.framemd5"}},
        {"subtitles", "data/CH4.srt", "flip", {"changed: data/CH4.srt"}},
        {"report", "data/report.txt", "flip", {"changed: data/report.txt"}},
        // A digit of the first line's hash: that file no longer matches it, and the tag manifest tells why.
        {"manifest", "manifest-sha256.txt", "flip", {"changed: data/CAM-CH1.avi", "changed: manifest-sha256.txt"}, 3},
        {"bag-info", "bag-info.txt", "edit", {"changed: bag-info.txt"}},
        {"removed", "data/CH1.srt", "remove", {"missing: data/CH1.srt"}},
        {"added", "data/extra.txt", "add", {"added: data/extra.txt"}},
        {"added tag file", "notes.txt", "add", {"added: notes.txt"}},
    };
    TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is numbered by the case's place in the vector, which the address of c gives;
        // this works only while c is a reference into `cases`. The names themselves aren't used
        // since they may hold blanks.
        const fs::path bag = Copy(work, std::string("bag-") + std::to_string(&c - cases.data()));
        const fs::path file = bag / c.file;
        const std::string how = c.how;
        if (how == "flip") {
            auto bytes = test::ReadFileBytes(file);
            // Makes sure the file is long enough for both the middle byte and the fixed position
            // to lie well inside it.
            ASSERT_GT(bytes.size(), 100u);
            // One bit is the smallest possible change and keeps the file's size, so only a hash
            // can find it.
            bytes[c.at < 0 ? bytes.size() / 2 : static_cast<std::size_t>(c.at)] ^= 0x01;
            test::WriteFileBytes(file, bytes);
        } else if (how == "remove") {
            fs::remove(file);
        } else if (how == "add") {
            std::ofstream(file) << "planted\n";
        } else {
            std::string text = test::ReadFileText(file);
            const auto at = text.find("Operator: J. Smith");
            ASSERT_NE(at, std::string::npos);
            // Both texts have 18 characters, so the file keeps its length and its other fields,
            // and stays a well-formed tag file. Nothing but its hash in the tag manifest gives the
            // edit away.
            text.replace(at, 18, "Operator: A. Other");
            std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        }
        const auto r = Verify(bag);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        std::vector<std::string> printed;
        for (const std::string& line : Lines(r.out)) printed.push_back(line.substr(0, line.find(" (")));
        EXPECT_EQ(printed, c.named) << r.out;
        // The search also rules out "invalid": no form of the word may appear in the output for a
        // spoiled package.
        EXPECT_EQ(r.out.find("valid"), std::string::npos) << r.out;
    }
}

// A forger who changes a framemd5 list and makes the manifests again is found by the master's pictures.
TEST_F(EvidencePackage, VerifyChecksTheFrameListsAgainstTheMasterItself) {
    TempDir work;
    const fs::path bag = Copy(work, "forged");
    std::string list = test::ReadFileText(bag / "data/CH3.framemd5");
    // The hash is the last field of a framemd5 line, so the last ", " in the file stands just
    // before the hash of the last picture.
    const auto at = list.rfind(", ");
    ASSERT_NE(at, std::string::npos);
    // Picks a digit that surely differs from the present one: '0' becomes '1' and anything else
    // becomes '0'. The list stays well formed, with one wrong hash.
    list[at + 2] = list[at + 2] == '0' ? '1' : '0';
    std::ofstream(bag / "data/CH3.framemd5", std::ios::binary | std::ios::trunc) << list;
    const std::string cd = "cd " + ShellQuote(bag.string()) + " && ";
    ASSERT_EQ(RunCommand(cd + "sha256sum data/* > manifest-sha256.txt").exitStatus, 0);
    ASSERT_EQ(RunCommand(cd + "sha256sum bag-info.txt bagit.txt manifest-sha256.txt > tagmanifest-sha256.txt").exitStatus, 0);
    ASSERT_EQ(BagProblems(bag), "");  // a valid bag to any BagIt tool
    const auto r = Verify(bag);
    EXPECT_EQ(r.exitStatus, 1);
    // No hash in the manifests disagrees any more, so this finding can only come from decoding the
    // master again and comparing its pictures with the list.
    EXPECT_EQ(r.out.substr(0, r.out.find(" (")), "changed: data/CH3.framemd5") << r.out;
}

// A bag from another tool, with SHA-512 and SHA-256 manifests and no framemd5 lists.
TEST(VerifyBag, ReadsBagsOfOtherToolsWithSha512Manifests) {
    TempDir dir;
    const fs::path bag = dir.path() / "other";
    fs::create_directories(bag / "data/sub dir");
    // An older BagIt version than the 1.0 which the packages declare; verify has to accept it.
    std::ofstream(bag / "bagit.txt") << "BagIt-Version: 0.97\nTag-File-Character-Encoding: UTF-8\n";
    std::ofstream(bag / "data/a.txt") << "alpha\n";
    std::ofstream(bag / "data/sub dir/b.bin") << std::string(70000, 'b');
    // "alpha" with its newline is 6 bytes and b.bin is 70000, hence 70006 bytes in 2 files.
    std::ofstream(bag / "bag-info.txt") << "Payload-Oxum: 70006.2\nBagging-Date: 2026-01-02\n";
    const std::string cd = "cd " + ShellQuote(bag.string()) + " && ";
    ASSERT_EQ(RunCommand(cd + "sha512sum data/a.txt 'data/sub dir/b.bin' > manifest-sha512.txt").exitStatus, 0);
    ASSERT_EQ(RunCommand(cd + "sha256sum data/a.txt 'data/sub dir/b.bin' > manifest-sha256.txt").exitStatus, 0);
    // Comes last, as it hashes both payload manifests and bag-info.txt. After any change to one of
    // these it has to be made again, or verify would report the tag file's hash rather than the
    // fault under test.
    ASSERT_EQ(RunCommand(cd + "sha512sum bagit.txt bag-info.txt manifest-sha512.txt manifest-sha256.txt > "
                              "tagmanifest-sha512.txt").exitStatus, 0);
    auto r = Verify(bag);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "valid\n");
    // A Payload-Oxum that does not fit the payload, though every hash does.
    std::ofstream(bag / "bag-info.txt", std::ios::trunc) << "Payload-Oxum: 70007.2\nBagging-Date: 2026-01-02\n";
    ASSERT_EQ(RunCommand(cd + "sha512sum bagit.txt bag-info.txt manifest-sha512.txt manifest-sha256.txt > "
                              "tagmanifest-sha512.txt").exitStatus, 0);
    r = Verify(bag);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find(" (")), "bad: bag-info.txt") << r.out;
    // Puts the right Payload-Oxum back, so that the next case differs from a valid bag in the
    // contents of one file only.
    std::ofstream(bag / "bag-info.txt", std::ios::trunc) << "Payload-Oxum: 70006.2\nBagging-Date: 2026-01-02\n";
    ASSERT_EQ(RunCommand(cd + "sha512sum bagit.txt bag-info.txt manifest-sha512.txt manifest-sha256.txt > "
                              "tagmanifest-sha512.txt").exitStatus, 0);
    // The same bytes and the same count but other contents: the SHA-512 manifest finds it.
    std::ofstream(bag / "data/sub dir/b.bin", std::ios::trunc) << std::string(69999, 'b') << 'c';
    r = Verify(bag);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find(" (")), "changed: data/sub dir/b.bin") << r.out;
    // Not a bag at all.
    r = Verify(dir.path());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("not a BagIt bag"), std::string::npos) << r.err;
}

// Cuts the middle out of a longer recording. The master is then a slice of the source, and the
// package has to say which one, precisely enough for the test to cut it again and get the same
// bytes.
TEST(EvidenceCommand, TakesTheBlocksOfTheTimesAndHashesTheWholeSourceWhenAsked) {
    TempDir dir;
    const std::string source = test::SynthesisedRecording("LONG.KSR", "--channels 2 --seconds 8");
    const auto before = test::ReadFileBytes(source);
    const fs::path bag = dir.path() / "part";
    const auto r = RunCommand("XDG_DATA_HOME=" + ShellQuote(dir.path().string()) + " " + Cli() + " evidence " +
                              ShellQuote(source) + " --out " + ShellQuote(bag.string()) +
                              " --start +2s --duration 3s --channels 2 --codec mjpeg --hash-source -q");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(BagProblems(bag), "");
    EXPECT_EQ(test::ReadFileBytes(source), before);  // only read
    const auto info = Fields(bag / "bag-info.txt");
    const std::string range = info.at("Source-Range");
    const auto dash = range.find('-');
    const std::size_t from = std::stoull(range.substr(0, dash)), to = std::stoull(range.substr(dash + 1));
    // Three seconds from the second one on, out of eight, must leave something out at both ends;
    // otherwise the times had no effect.
    EXPECT_GT(from, 0u);
    EXPECT_LT(to, before.size());
    // The slice starts at a multiple of 4096, the recording's block size, so the master begins
    // with a whole block.
    EXPECT_EQ(from % 4096, 0u);
    // `to` is the first byte after the range, which is just how the end iterator of the
    // constructor works.
    const std::vector<std::uint8_t> slice(before.begin() + static_cast<long>(from), before.begin() + static_cast<long>(to));
    EXPECT_EQ(test::ReadFileBytes(bag / "data/LONG.KSR"), slice);
    // This is the hash of the complete source, although the package holds only a part of it.
    EXPECT_EQ(info.at("Source-SHA256"), RunCommand("sha256sum " + ShellQuote(source)).out.substr(0, 64));
    EXPECT_EQ(info.at("Working-Copy-Codec"), "mjpeg");
    const auto files = PayloadFiles(bag);
    // --channels 2 picks channel 2, not two channels: there is nothing for channel 1. The master
    // keeps the source's file name even though it is only a part.
    EXPECT_EQ(files, (std::set<std::string>{"data/LONG.KSR", "data/LONG-CH2.avi", "data/CH2.framemd5", "data/CH2.srt",
                                            "data/report.txt"}));
    EXPECT_EQ(Verify(bag).out, "valid\n");
    // A folder that exists is not written into.
    const auto again = RunCommand(Cli() + " evidence " + ShellQuote(source) + " --out " + ShellQuote(bag.string()));
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    // Without --out the command line is incomplete, a usage error with status 2, while the
    // existing folder above is a failure of the run with status 1.
    EXPECT_EQ(RunCommand(Cli() + " evidence " + ShellQuote(source)).exitStatus, 2);
}

// A clock correction, given or kept for the recording, gives the corrected times in the report, in
// bag-info.txt and in brackets in the subtitles; the working copies' stamps carry it too.
TEST(EvidenceCommand, AClockCorrectionGivenOrKeptFillsTheCorrectedTimes) {
    TempDir dir;
    const std::string source =
        test::SynthesisedRecording("CLOCK.KSR", "--channels 1 --seconds 2 --start '2026-12-19 14:32:00'");
    // The four builds share one data folder on purpose: the correction is kept there between the
    // runs.
    const std::string env = "XDG_DATA_HOME=" + ShellQuote(dir.path().string()) + " ";
    const auto build = [&](const std::string& name, const std::string& options) {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
        // lambda that returns one.
        const auto r = RunCommand(env + Cli() + " evidence " + ShellQuote(source) + " --out " +
                                  ShellQuote((dir.path() / name).string()) + " --codec mjpeg -q" + options);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return r;
    };
    // The order of the builds is the test: "plain" runs before any correction exists, "given" sets
    // one, "kept" has to find it without being told, and "removed" takes it away again.
    build("plain", "");
    const auto given = build("given", " --clock-offset -01:02:03");
    EXPECT_NE(given.err.find("clock correction -01:02:03"), std::string::npos) << given.err;
    build("kept", "");  // the correction given above is kept for the recording
    build("removed", " --clock-offset none");

    const auto plainInfo = Fields(dir.path() / "plain/bag-info.txt");
    EXPECT_EQ(plainInfo.count("Corrected-Time-From"), 0u);
    EXPECT_NE(test::ReadFileText(dir.path() / "plain/data/report.txt")
                  .find("Corrected time:      none (no clock correction given)\n"),
              std::string::npos);
    // Both packages have to meet the same expectations, whether the correction came from the
    // command line or from the earlier run.
    for (const char* name : {"given", "kept"}) {
        SCOPED_TRACE(name);
        const fs::path bag = dir.path() / name;
        EXPECT_EQ(Verify(bag).out, "valid\n");
        const auto info = Fields(bag / "bag-info.txt");
        EXPECT_EQ(info.at("Recorder-Time-From"), "2026-12-19 14:32:00");
        EXPECT_EQ(info.at("Clock-Correction"), "-01:02:03");
        // 14:32:00 less 1 hour, 2 minutes and 3 seconds is 13:29:57. The range ends at 13:29:58,
        // one second on, because the last pictures of the two seconds fall in the second that
        // began at 14:32:01.
        EXPECT_EQ(info.at("Corrected-Time-From"), "2026-12-19 13:29:57");
        EXPECT_EQ(info.at("Corrected-Time-To"), "2026-12-19 13:29:58");
        EXPECT_NE(test::ReadFileText(bag / "data/report.txt")
                      .find("Corrected time:      2026-12-19 13:29:57 to 2026-12-19 13:29:58 (recorder's clock "
                            "-01:02:03)\n"),
                  std::string::npos)
            << test::ReadFileText(bag / "data/report.txt");
        const auto cues = Lines(test::ReadFileText(bag / "data/CH1.srt"));
        ASSERT_GE(cues.size(), 3u);
        EXPECT_EQ(cues[2], "2026-12-19 14:32:00 [2026-12-19 13:29:57]");
        // The burnt-in stamps differ from the uncorrected copy's (the same pictures otherwise).
        EXPECT_NE(test::ReadFileBytes(bag / "data/CLOCK-CH1.avi"),
                  test::ReadFileBytes(dir.path() / "plain/data/CLOCK-CH1.avi"));
    }
    // "none" removes the kept correction: the package is the plain one again.
    EXPECT_EQ(Fields(dir.path() / "removed/bag-info.txt").count("Corrected-Time-From"), 0u);
    EXPECT_EQ(Lines(test::ReadFileText(dir.path() / "removed/data/CH1.srt")).at(2), "2026-12-19 14:32:00");
    // Byte equality works as a check only because the AVI holds nothing that changes from run to
    // run, such as the time of its making. Anything of that kind added to the file would break
    // this comparison.
    EXPECT_EQ(test::ReadFileBytes(dir.path() / "removed/data/CLOCK-CH1.avi"),
              test::ReadFileBytes(dir.path() / "plain/data/CLOCK-CH1.avi"));
}

// Damage inside the range: the report names the unreadable blocks, and verify, which decodes the
// master in pieces at the same time, finds the same pictures as the package's one forward decode.
TEST(EvidenceCommand, ADamagedRecordingGivesAValidPackageThatNamesTheDamage) {
    TempDir dir;
    const fs::path source = dir.path() / "DAMAGED.KSR";
    // The damage is done to a copy in the test's own folder, so the synthesised recording stays
    // whole.
    fs::copy_file(test::SynthesisedRecording("CLEAN.KSR", "--channels 4 --seconds 20"), source);
    auto bytes = test::ReadFileBytes(source);
    // The highest block spoiled below is 300, so the recording must reach well past it.
    ASSERT_GT(bytes.size(), 320u * 4096);
    // Three kinds of damage: blocks 40 and 300 stand alone, 150 to 152 form a run that the report
    // has to join into one entry, and block 97 is hurt only in part.
    for (std::size_t block : {40u, 150u, 151u, 152u, 300u}) {
        for (std::size_t i = 0; i < 4096; ++i) bytes[block * 4096 + i] = static_cast<std::uint8_t>(i * 37 + block);
    }
    // Changes 700 bytes from offset 900 of block 97. An XOR with a value other than 0 alters every
    // byte it touches, and the rest of the block, its beginning included, stays as it was.
    for (std::size_t i = 0; i < 700; ++i) bytes[97 * 4096 + 900 + i] ^= 0x5A;  // inside frames
    test::WriteFileBytes(source, bytes);
    const fs::path bag = dir.path() / "pkg";
    const auto r = RunCommand("XDG_DATA_HOME=" + ShellQuote(dir.path().string()) + " " + Cli() + " evidence " +
                              ShellQuote(source.string()) + " --out " + ShellQuote(bag.string()) + " --codec mjpeg -q");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(BagProblems(bag), "");
    const std::string report = test::ReadFileText(bag / "data/report.txt");
    // Here the last byte is included: block 150 starts at 150 * 4096 = 614400, and block 153 would
    // start at 626688, so the run ends at 626687. The Source-Range field counts differently and
    // gives the byte after the end.
    EXPECT_NE(report.find("blocks 150-152 of the source (bytes 614400-626687)"), std::string::npos) << report;
    EXPECT_NE(report.find("blocks 40-40 of the source"), std::string::npos) << report;
    const auto v = Verify(bag);
    EXPECT_EQ(v.out, "valid\n") << v.out << v.err;
}

// Nothing in the folder of the package but what was there before.
std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(EvidenceCommand, AFullDiskLeavesNoPackage) {
    // 256 << 10 is 262144 bytes.
    test::SmallDisk disk(256 << 10);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const std::string source = test::SynthesisedRecording("BIG.KSR", "--channels 4 --seconds 6");
    // The package includes the source's bytes as its master, so a source larger than the disk
    // makes sure that the space runs out whatever the working copies need.
    ASSERT_GT(fs::file_size(source), disk.bytes());
    const auto r = RunCommand(disk.CommandPrefix() + Cli() + " evidence " + ShellQuote(source) + " --out " +
                              ShellQuote((disk / "pkg").string()) + " --codec uncompressed -q");
    EXPECT_EQ(r.exitStatus, 1);
    // Either error will do: ENOSPC comes from a full file system, EFBIG from a limit on the size
    // of a file.
    const bool full = r.err.find(std::strerror(ENOSPC)) != std::string::npos ||
                      r.err.find(std::strerror(EFBIG)) != std::string::npos;
    EXPECT_TRUE(full) << r.err;
    EXPECT_EQ(Entries(disk.path()), std::set<std::string>{}) << r.err;
}

// The signal must arrive while the package is half written. The long recording leaves time for
// that, and the test waits for a sign of progress instead of a fixed time, which could miss the
// moment on a fast or slow machine.
TEST(EvidenceCommand, ATerminationInTheMiddleLeavesNoPackage) {
    TempDir dir;
    const std::string source = test::SynthesisedRecording("MINUTE.KSR", "--channels 4 --seconds 40");
    const fs::path out = dir.path() / "pkg";
    test::BackgroundCommand run({test::KestrelCli(), "evidence", source, "--out", out.string(), "--codec", "ffv1"},
                                {"XDG_DATA_HOME=" + dir.path().string()}, dir.path() / "out.txt",
                                dir.path() / "err.txt");
    ASSERT_TRUE(run.Started());
    // Wait until the working copies are being written.
    bool writing = false;
    // At most 600 rounds of 20 ms, so about 12 seconds before the test gives up and shows the
    // command's error output.
    for (int i = 0; i < 600 && !writing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const auto& e : fs::directory_iterator(dir.path())) {
            std::error_code ec;
            // The package is built in a folder beside the target whose name starts with ".pkg.";
            // rfind with position 0 tests for that beginning. The error code overload keeps
            // exists() from throwing if the folder can't be looked into at that moment.
            if (e.path().filename().string().rfind(".pkg.", 0) == 0 && fs::exists(e.path() / "data/CH1.framemd5", ec)) {
                writing = true;
            }
        }
    }
    ASSERT_TRUE(writing) << test::ReadFileText(dir.path() / "err.txt");
    run.Signal(SIGTERM);
    // 143 is 128 + 15, the usual status for an end by SIGTERM.
    EXPECT_EQ(run.Wait(60000), 143) << test::ReadFileText(dir.path() / "err.txt");
    // The two files hold the command's own output, put there by this test; neither the package nor
    // its temporary folder may remain.
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"err.txt", "out.txt"}));
    // Nothing went to the log either.
    EXPECT_FALSE(fs::exists(dir.path() / "kestrel/exports.log"));
}

// The log is a chain: a line ends with the hash of the one before it, so a change to an earlier
// line shows in the next. The last line has no follower, so exports.log.head keeps the number of
// lines and the hash of the last. The test builds four entries, then writes spoiled logs from
// them.
TEST(ExportLog, EveryPackageAddsAChainedLineAndVerifyFindsEditedOrRemovedLines) {
    TempDir dir;
    const std::string source = test::SynthesisedRecording("LOG.KSR", "--channels 1 --seconds 2");
    const std::string env = "XDG_DATA_HOME=" + ShellQuote(dir.path().string()) + " ";
    for (int i = 1; i <= 3; ++i) {
        const auto r = RunCommand(env + Cli() + " evidence " + ShellQuote(source) + " --out " +
                                  ShellQuote((dir.path() / ("p" + std::to_string(i))).string()) +
                                  " --codec mjpeg --case C" + std::to_string(i) + " --operator op -q");
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }
    const fs::path log = dir.path() / "kestrel/exports.log";
    const auto lines = Lines(test::ReadFileText(log));
    ASSERT_EQ(lines.size(), 3u);
    // For a package the log holds the hash of the tag manifest. That file covers the payload
    // manifest, which covers the payload, so one hash stands for the whole package.
    const std::string tagSha = RunCommand("sha256sum " + ShellQuote((dir.path() / "p2/tagmanifest-sha256.txt").string())).out.substr(0, 64);
    // The tabs belong to the search: they make sure that the field is complete and stands on its
    // own.
    EXPECT_NE(lines[1].find("\toutput-sha256=" + tagSha + "\t"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\tcase=C2\toperator=op\t"), std::string::npos) << lines[1];
    // Each line carries the SHA-256 of the line before it, as sha256sum computes it.
    const std::string firstSha = RunCommand("printf '%s' " + ShellQuote(lines[0]) + " | sha256sum").out.substr(0, 64);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 64), firstSha);
    // An AVI export is logged too, with the hashes of the recording's bytes and of its file.
    const fs::path avi = dir.path() / "LOG.avi";
    ASSERT_EQ(RunCommand(env + Cli() + " export " + ShellQuote(source) + " " + ShellQuote(avi.string())).exitStatus, 0);
    const auto all = Lines(test::ReadFileText(log));
    ASSERT_EQ(all.size(), 4u);
    // The export adds the channel to the name it was given, so LOG.avi becomes LOG-CH1.avi, and
    // the log must name the file really written.
    const fs::path made = dir.path() / "LOG-CH1.avi";
    EXPECT_NE(all[3].find("\tkind=avi\tsource=" + source + "\trange-sha256=" +
                          RunCommand("sha256sum " + ShellQuote(source)).out.substr(0, 64) + "\toutput=" +
                          made.string() + "\toutput-sha256=" +
                          RunCommand("sha256sum " + ShellQuote(made.string())).out.substr(0, 64) + "\t"),
              std::string::npos)
        << all[3];
    // Without a path, verify --log finds the log through XDG_DATA_HOME. The cases below name the
    // file instead, so both ways are used.
    auto r = RunCommand(env + Cli() + " verify --log");
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "valid\n");

    // Replaces the whole log, so a case starts from the lines it lists and not from what the case
    // before it left.
    const auto write = [&](const std::vector<std::string>& kept) {
        std::ofstream f(log, std::ios::trunc);
        for (const auto& l : kept) f << l << "\n";
    };
    std::string edited = lines[0];
    edited.replace(edited.find("case=C1"), 7, "case=X1");
    std::string editedLast = all[3];
    editedLast.replace(editedLast.find("kind=avi"), 8, "kind=AVI");
    const fs::path head = dir.path() / "kestrel/exports.log.head";
    // Read before the cases run, because they rewrite or remove the file. This text is the only
    // copy from which it is restored.
    const std::string headText = test::ReadFileText(head);
    EXPECT_EQ(headText, "lines=4\tlast-sha256=" +
                            RunCommand("printf '%s' " + ShellQuote(all[3]) + " | sha256sum").out.substr(0, 64) + "\n");
    const struct {
        const char* name;
        std::vector<std::string> log;
        std::string named;
        bool keepHead;
    } cases[] = {
        {"edited", {edited, lines[1], lines[2], all[3]}, "line 2: ", true},
        {"removed", {lines[0], lines[2], all[3]}, "line 2: ", true},
        {"first removed", {lines[1], lines[2], all[3]}, "line 1: ", true},
        // No later line covers the last one: the head tells these.
        {"last removed", {lines[0], lines[1], lines[2]}, "line 4: ", true},
        {"last edited", {lines[0], lines[1], lines[2], editedLast}, "line 4: ", true},
        {"head removed", {lines[0], lines[1], lines[2], all[3]}, "head: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.log);
        if (c.keepHead) {
            // Written again for each case, since the case before may have removed it.
            std::ofstream(head, std::ios::trunc) << headText;
        } else {
            fs::remove(head);
        }
        r = RunCommand(env + Cli() + " verify --log " + ShellQuote(log.string()));
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out.substr(0, c.named.size()), c.named) << r.out;
        EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    }
}

}  // namespace
}  // namespace kestrel
