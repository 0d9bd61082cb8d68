// An evidence package: a BagIt bag (version 1.0, SHA-256 manifests) holding a
// byte-exact master of a stretch of a recording (the source's own blocks),
// one working AVI copy per channel with the time burnt in, each channel's
// framemd5 list and subtitle file, and a report of where it all came from.
//
// The source is only read. The package is built in a hidden folder beside
// its destination and renamed into place once every file is written, hashed
// and flushed; a failed write (a full disk) or a cancel removes that folder,
// so no folder by the asked name ever holds a package that is not whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

class ExportJob;

struct EvidenceRequest {
    std::string source;          // recording file or raw drive
    bool disk = false;           // read as a raw drive
    int formatIndex = 6;
    std::uint64_t from = 0;      // the blocks to take: [from, to), whole blocks
    std::uint64_t to = UINT64_MAX;
    std::string timeFrom;        // the asked window on the recorder's clock, "" for the recording's own ends
    std::string timeTo;
    // A correction of the recorder's clock (seconds added to it): the report and
    // bag-info give the corrected times too, the subtitles and the working
    // copies' stamps show them in brackets after the recorder's.
    std::optional<std::int64_t> clockCorrection;
    std::uint32_t channelMask = 0xFFFFu;
    bool listed = false;          // the channels were asked for (else stray ones are left out)
    std::uint32_t handler = 0;    // the working copies' compressor (CompressorInfo::handler)
    std::string codecName;
    std::string caseText;
    std::string operatorName;
    std::string note;
    bool hashSource = false;      // also the SHA-256 of the whole source
    std::string driveModel;       // for a drive, where known
    std::string driveSerial;
    std::string out;              // the package's folder; must not exist
};

struct EvidenceFile {
    std::string path;    // inside the package, e.g. "data/CH1.framemd5"
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct EvidenceSummary {
    std::vector<EvidenceFile> files;   // every file of the package, tag files last
    std::string masterName;            // "data/NAME.KSR"
    std::uint64_t rangeFrom = 0;
    std::uint64_t rangeTo = 0;
    std::string rangeSha256;           // of the bytes read, = the master's
    std::string sourceSha256;          // with hashSource
    std::string tagManifestSha256;
    std::string firstTime;             // recorder's clock, in the master
    std::string lastTime;
    std::string correctedFirstTime;    // with a clock correction: the same on the corrected clock
    std::string correctedLastTime;
    std::vector<std::string> warnings; // channels left out and the like
};

class EvidencePackager {
public:
    EvidencePackager() = default;
    EvidencePackager(const EvidencePackager&) = delete;
    EvidencePackager& operator=(const EvidencePackager&) = delete;

    // Builds the package; false with `error` (nothing left at request.out,
    // the hidden work folder removed) when it failed or was cancelled.
    bool Build(const EvidenceRequest& request, EvidenceSummary* summary, std::string* error);
    // Any thread, any time: the build ends soon and leaves nothing behind.
    void Cancel();
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // 0..1, for a progress bar; and the step in hand ("master", "copies", "hashes").
    double Progress() const { return progress_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<double> progress_{0.0};
    std::mutex jobLock_;
    ExportJob* job_ = nullptr;  // the working copies' job while it runs
};

// The work folder a package is built in before it is renamed to `out`.
std::string EvidenceWorkFolder(const std::string& out);

}  // namespace kestrel
