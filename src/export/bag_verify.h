// Checks a BagIt bag (RFC 8493): every file of its manifests hashed again
// (SHA-256, SHA-512, SHA-1 or MD5 manifests, whichever it has), files missing
// from or added to the payload, the Payload-Oxum, and in an evidence package
// the framemd5 lists against the pictures of its master.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

struct BagProblem {
    std::string kind;    // "changed", "missing", "added", "unsafe", "bad"
    std::string path;    // inside the bag ("data/CH1.avi", "bag-info.txt")
    std::string detail;  // what is wrong, in a few words
};

struct BagCheck {
    bool isBag = false;                // bagit.txt was found and read
    std::vector<BagProblem> problems;  // in the order of the paths
    std::uint64_t files = 0;           // files hashed
    std::uint64_t bytes = 0;           // bytes hashed
    int framemd5Lists = 0;             // lists checked against the master's pictures
};

// threads: files hashed at the same time (0: as many as the processor has, at most 4).
BagCheck VerifyBag(const std::string& dir, int threads = 0, const std::atomic<bool>* stop = nullptr);

// "%" "\r" "\n" in a manifest's path are written %25 %0D %0A.
std::string DecodeManifestPath(const std::string& path);

}  // namespace kestrel
