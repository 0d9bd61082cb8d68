/*
 * Checks a BagIt folder against its own manifests and gathers what is missing, added, changed or
 * malformed. The tag files are read first and yield the expected checksums, which are compared
 * with the files found on disk; the files that exist then become hash tasks shared by a few
 * threads. At the same time another thread decodes the package's master recording and compares its
 * pictures with the framemd5 lists. The results are judged after all threads have joined, so the
 * problem list itself is changed by the calling thread alone. An optional stop flag ends the long
 * loops early.
 */
#include "export/bag_verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/types.h"
#include "export/digest.h"
#include "export/frame_hashes.h"
#include "recording/format_detection.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& p, bool* ok = nullptr) {
    std::ifstream in(p, std::ios::binary);
    // This tells whether the file could be opened, and is taken before anything is read. Without
    // ok, a file that does not exist looks the same as an empty one.
    if (ok) *ok = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Files with CR LF line ends parse like those with LF: "a\r\nb\n" gives "a" and "b", with
        // no empty line after the last line end.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// "Label: value" lines of a tag file; a line that starts with white space continues the one before.
std::map<std::string, std::string> TagFields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::string last;
    for (const std::string& line : Lines(text)) {
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (!last.empty()) fields[last] += " " + line.substr(line.find_first_not_of(" \t"));
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        last = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // For a value of nothing but blanks the search gives npos, and the erase then empties the
        // string.
        value.erase(0, value.find_first_not_of(" \t"));
        // When a label is repeated, its first value stays.
        if (!fields.count(last)) fields[last] = value;
    }
    return fields;
}

// Judges the text of a path alone: empty and absolute paths and those with a ".." part are
// refused. Whole parts are compared, so "data/a..b" passes and "data/../x" does not.
bool SafePath(const std::string& p) {
    if (p.empty() || p[0] == '/') return false;
    for (const auto& part : fs::path(p)) {
        if (part == "..") return false;
    }
    return true;
}

// The files below root (recursively), as paths relative to `base` with '/'.
void ListFiles(const fs::path& base, const fs::path& root, std::set<std::string>& out) {
    std::error_code ec;
    // A root that does not exist sets ec, which ends the loop at once and leaves out as it was.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate code for the entry keeps a failure on one file from ending the walk, which
        // depends on ec.
        std::error_code e;
        if (it->is_directory(e)) continue;
        out.insert(fs::relative(it->path(), base, e).generic_string());
    }
}

struct Expected {
    std::vector<std::pair<std::string, std::string>> sums;  // algorithm, lower-case hex
    // Set when a payload manifest lists the file; a mention in a tag manifest alone leaves it
    // false, and a file under data/ then still counts as added.
    bool payload = false;
};

// One file to hash. results runs parallel to algorithms, but stays empty when the file could not
// be opened, so readable has to be checked before results is indexed.
struct HashTask {
    std::string path;
    std::vector<std::string> algorithms;
    std::vector<std::string> results;
    bool readable = true;
    std::uint64_t bytes = 0;
};

// Reads the file once and feeds each block to all its digests, so a file listed in both an md5 and
// a sha256 manifest costs one pass over the disk. The buffer belongs to the calling thread and
// must not be empty, since a read of zero bytes looks like the end of the file.
void HashOne(const fs::path& dir, HashTask& task, std::vector<std::uint8_t>& buffer, const std::atomic<bool>* stop) {
    const int fd = ::open((dir / task.path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        task.readable = false;
        return;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<std::unique_ptr<Digest>> digests;
    for (const auto& a : task.algorithms) digests.push_back(std::make_unique<Digest>(a));
    for (;;) {
        // After a stop the digests cover only the bytes read so far.
        if (stop && stop->load(std::memory_order_relaxed)) break;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the call before any data arrived; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) task.readable = false;
        if (n <= 0) break;
        for (auto& d : digests) d->Update(buffer.data(), static_cast<std::size_t>(n));
        task.bytes += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    for (auto& d : digests) task.results.push_back(d->FinishHex());
}

std::string Lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be; hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The framemd5 lists of an evidence package against its master's pictures;
// adds a problem for each list that does not match.
int CheckFrameLists(const fs::path& dir, const std::map<std::string, std::string>& info,
                    std::vector<BagProblem>& problems, const std::atomic<bool>* stop) {
    std::vector<std::string> masters;
    std::map<int, std::string> lists;  // channel (0..15) -> path in the bag
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / "data", ec)) {
        const std::string name = entry.path().filename().string();
        if (Lower(entry.path().extension().string()) == ".ksr") masters.push_back(name);
        int n = 0;
        char tail[16] = {};
        // "CH3.framemd5" gives n = 3 and is stored under channel 2. The width 15 leaves room for
        // the terminating zero in tail, and the comparison refuses longer endings.
        if (std::sscanf(name.c_str(), "CH%d.%15s", &n, tail) == 2 && std::string(tail) == "framemd5" && n >= 1 &&
            n <= kMaxChannels) {
            lists[n - 1] = "data/" + name;
        }
    }
    // The lists do not say which recording they belong to, so they are checked only when there is
    // exactly one master.
    if (masters.size() != 1 || lists.empty()) return 0;
    const std::string master = (dir / "data" / masters[0]).string();
    const auto readAs = info.find("Master-Read-As");
    const bool disk = readAs != info.end() && readAs->second == "disk";
    int format = -1;
    // The picture format comes from the bag's own note if that is a single digit from 0 to 6, else
    // from detection on the master, else from the built-in default.
    if (auto f = info.find("Format-Index"); f != info.end()) {
        if (f->second.size() == 1 && f->second[0] >= '0' && f->second[0] <= '6') format = f->second[0] - '0';
    }
    if (format < 0) format = DetectVideoFormat(master, disk).index;
    if (format < 0) format = kBuildVideoFormat;
    // Each list: its size line and its pictures' lines.
    std::map<int, std::vector<std::string>> expected;
    std::map<int, std::pair<int, int>> size;
    for (const auto& [ch, path] : lists) {
        for (const std::string& line : Lines(ReadText(dir / path))) {
            int w = 0, h = 0;
            if (std::sscanf(line.c_str(), "#dimensions 0: %dx%d", &w, &h) == 2) size[ch] = {w, h};
            // Lines with '#' are the list's header; the others describe one picture each and are
            // kept in order for the comparison.
            if (!line.empty() && line[0] != '#') expected[ch].push_back(line);
        }
    }
    // Every channel in pieces decoded at the same time, joined in order afterwards.
    std::error_code sizeError;
    const std::uint64_t bytes = fs::file_size(master, sizeError);
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    // About two pieces per core over all channels, but no more than one per 16 blocks of the
    // master, plus one. With 8 cores, 3 lists and a master of 40 blocks that is min((16 + 2) / 3,
    // 40 / 16 + 1) = min(6, 3) = 3 pieces per channel.
    const std::uint64_t piecesPerChannel =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>((2 * cores + lists.size() - 1) / lists.size(),
                                                           bytes / (16 * kBlockSize) + 1));
    struct Piece {
        int channel;
        std::uint64_t from, to;
        std::vector<std::string> md5s;
        bool ok = false;
    };
    std::vector<Piece> pieces;
    for (const auto& [ch, path] : lists) {
        // A list without a size line gets no pieces; it is reported in the loop over the lists
        // below.
        if (!size.count(ch)) continue;
        for (std::uint64_t k = 0; k < piecesPerChannel; ++k) {
            // Borders fall on whole blocks, and one piece's end is computed like the next one's
            // start, so there is no gap or overlap. Ten blocks in 3 pieces start at blocks 0, 3
            // and 6; the last has no upper limit and so also takes a partial block at the end.
            const std::uint64_t a = bytes / kBlockSize * k / piecesPerChannel * kBlockSize;
            const std::uint64_t b = k + 1 == piecesPerChannel ? UINT64_MAX
                                                              : bytes / kBlockSize * (k + 1) / piecesPerChannel * kBlockSize;
            pieces.push_back({ch, a, b, {}, false});
        }
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
            // The counter hands out each index once, so a piece is written by one thread only.
            // Pieces exist just for channels in size, so the lookups below add no entry to that
            // map.
            Piece& p = pieces[i];
            p.ok = ChannelPictureHashes(master, disk, format, p.channel, size[p.channel].first, size[p.channel].second,
                                        p.from, p.to, &p.md5s, stop);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < cores; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    // The calling thread works too, so the pieces get done even if no other thread could be
    // started.
    work();
    for (auto& t : pool) t.join();
    for (const auto& [ch, path] : lists) {
        std::string why;
        if (!size.count(ch)) {
            why = "it gives no picture size";
        } else {
            std::vector<std::string> lines;
            bool whole = true;
            for (const Piece& p : pieces) {
                if (p.channel != ch) continue;
                // One failed piece spoils the channel: pictures missing in the middle would shift
                // the numbers of those after it.
                whole = whole && p.ok;
                for (const std::string& m : p.md5s) {
                    // Three bytes for every two pixels: 640x480 gives 460800.
                    const std::size_t n = static_cast<std::size_t>(size[ch].first) * size[ch].second * 3 / 2;
                    // The picture number is the count of lines so far, so it runs on across
                    // pieces: if the first gives 100 pictures, the second starts at 100. This
                    // relies on pieces having been added in file order.
                    std::string line = FrameMd5Line(static_cast<std::int64_t>(lines.size()), n, m);
                    line.pop_back();
                    lines.push_back(std::move(line));
                }
            }
            const auto& want = expected[ch];
            if (!whole) {
                why = "the master could not be decoded to check it";
            } else {
                // Compares the part both sides have and stops at the first difference. The counts
                // matter only if that part agrees, so a list cut short after 90 of 100 pictures is
                // reported by its length.
                for (std::size_t i = 0; i < std::min(lines.size(), want.size()) && why.empty(); ++i) {
                    if (lines[i] != want[i]) {
                        why = "picture " + std::to_string(i + 1) + " does not match the master's picture";
                    }
                }
                if (why.empty() && lines.size() != want.size()) {
                    why = "it lists " + std::to_string(want.size()) + " pictures, the master gives " +
                          std::to_string(lines.size());
                }
            }
        }
        if (!why.empty()) problems.push_back({"changed", path, why});
    }
    return static_cast<int>(lists.size());
}

}  // namespace

// Undoes the three escapes BagIt uses in manifest paths: %25, %0A and %0D. A '%' before anything
// else stays as it is. It makes a single pass, so "a%250A" becomes "a%0A" and not a line break.
std::string DecodeManifestPath(const std::string& path) {
    std::string s;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            const std::string code = path.substr(i + 1, 2);
            if (code == "25") s += '%';
            else if (code == "0A" || code == "0a") s += '\n';
            else if (code == "0D" || code == "0d") s += '\r';
            else {
                s += path[i];
                continue;
            }
            i += 2;
            continue;
        }
        s += path[i];
    }
    return s;
}

BagCheck VerifyBag(const std::string& dirText, int threads, const std::atomic<bool>* stop) {
    BagCheck check;
    const fs::path dir(dirText);
    auto& problems = check.problems;
    bool read = false;
    const std::string bagit = ReadText(dir / "bagit.txt", &read);
    if (!read) {
        problems.push_back({"missing", "bagit.txt", "not a BagIt bag"});
        return check;
    }
    const auto declaration = TagFields(bagit);
    // Without both labels the folder is not treated as a bag: isBag stays false and nothing else
    // is checked.
    if (!declaration.count("BagIt-Version") || !declaration.count("Tag-File-Character-Encoding")) {
        problems.push_back({"bad", "bagit.txt", "it does not declare BagIt-Version and Tag-File-Character-Encoding"});
        return check;
    }
    check.isBag = true;
    // A bag without this file gives no fields, so the Payload-Oxum check is skipped and the
    // master's format has to be detected.
    const std::string infoText = ReadText(dir / "bag-info.txt");
    const auto info = TagFields(infoText);

    // The manifests: what every file should hash to.
    std::map<std::string, Expected> expected;
    std::set<std::string> manifests;
    bool anyPayloadManifest = false, anyTagManifest = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        bool tag = false;
        std::string algorithm;
        // The algorithm is what lies between the prefix and ".txt": "manifest-sha256.txt" has 19
        // characters, and 19 - 13 = 6 of them from position 9 give "sha256". A size above 13
        // ensures that the name is not empty.
        if (name.rfind("manifest-", 0) == 0 && name.size() > 13 && name.substr(name.size() - 4) == ".txt") {
            algorithm = name.substr(9, name.size() - 13);
        } else if (name.rfind("tagmanifest-", 0) == 0 && name.size() > 16 && name.substr(name.size() - 4) == ".txt") {
            algorithm = name.substr(12, name.size() - 16);
            tag = true;
        } else {
            continue;
        }
        // Noted before the algorithm is checked, so a tag manifest with an unknown one is reported
        // as bad but not as an added file too.
        manifests.insert(name);
        if (!Digest(algorithm).ok()) {
            problems.push_back({"bad", name, "unknown hash algorithm " + algorithm});
            continue;
        }
        (tag ? anyTagManifest : anyPayloadManifest) = true;
        for (const std::string& line : Lines(ReadText(entry.path()))) {
            if (line.empty()) continue;
            const auto space = line.find_first_of(" \t");
            if (space == std::string::npos) {
                problems.push_back({"bad", name, "a line without a path: " + line});
                continue;
            }
            const std::string sum = Lower(line.substr(0, space));
            // Skips the blanks and also the '*' that md5sum and its relatives put before a name in
            // binary mode.
            std::string path = line.substr(line.find_first_not_of(" \t*", space));
            path = DecodeManifestPath(path);
            // Tested after decoding, on the path that will really be opened. A payload manifest
            // may name only files under data/; a tag manifest may name others in the bag.
            if (!SafePath(path) || (!tag && path.rfind("data/", 0) != 0)) {
                problems.push_back({"unsafe", path, "listed in " + name + " outside the bag's " +
                                                        std::string(tag ? "folder" : "data/ folder")});
                continue;
            }
            // Several manifests may list one file; their sums gather in one entry, so it becomes a
            // single hash task.
            Expected& e = expected[path];
            e.sums.emplace_back(algorithm, sum);
            if (!tag) e.payload = true;
        }
    }
    if (!anyPayloadManifest) problems.push_back({"missing", "manifest-sha256.txt", "the bag has no payload manifest"});

    // What is there.
    std::set<std::string> present;
    ListFiles(dir, dir / "data", present);
    std::set<std::string> tagFiles;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == "data") continue;
        std::error_code e;
        if (entry.is_directory(e)) {
            ListFiles(dir, entry.path(), tagFiles);
        } else {
            tagFiles.insert(name);
        }
    }
    std::vector<HashTask> tasks;
    for (const auto& [path, e] : expected) {
        std::error_code e2;
        const bool exists = fs::is_regular_file(dir / path, e2);
        if (!exists) {
            problems.push_back({"missing", path, "listed in the manifest, not in the bag"});
            continue;
        }
        HashTask task;
        task.path = path;
        for (const auto& [a, sum] : e.sums) {
            // Each algorithm is computed once, even when a path is listed twice under it; the
            // separate sums are still compared one by one later.
            if (std::find(task.algorithms.begin(), task.algorithms.end(), a) == task.algorithms.end()) {
                task.algorithms.push_back(a);
            }
        }
        tasks.push_back(std::move(task));
    }
    for (const std::string& p : present) {
        if (!expected.count(p) || !expected[p].payload) problems.push_back({"added", p, "not in the payload manifest"});
    }
    // Tag manifests are optional in BagIt, so without a usable one an unlisted tag file is no
    // problem.
    if (anyTagManifest) {
        for (const std::string& p : tagFiles) {
            // A tag manifest does not list itself or its siblings, so those read above are not
            // counted as added.
            if (p.rfind("tagmanifest-", 0) == 0 && manifests.count(p)) continue;
            if (!expected.count(p)) problems.push_back({"added", p, "not in the tag manifest"});
        }
    }

    // Hash the files, the biggest first, on a few threads; meanwhile one more
    // thread checks the framemd5 lists against the master.
    std::sort(tasks.begin(), tasks.end(), [&](const HashTask& a, const HashTask& b) {
        std::error_code e1, e2;
        return fs::file_size(dir / a.path, e1) > fs::file_size(dir / b.path, e2);
    });
    if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    // Threads take tasks by index from this counter and write only to their own task. The vector
    // must not change size until they have joined.
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        std::vector<std::uint8_t> buffer(1 << 20);
        for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) HashOne(dir, tasks[i], buffer, stop);
    };
    std::vector<BagProblem> frameProblems;
    // This thread writes to frameProblems and framemd5Lists, which the hash workers do not touch;
    // both are complete once it has joined. If it cannot be started, the check runs here before
    // the hashing.
    std::thread frames;
    try {
        frames = std::thread([&] { check.framemd5Lists = CheckFrameLists(dir, info, frameProblems, stop); });
    } catch (const std::system_error&) {
        check.framemd5Lists = CheckFrameLists(dir, info, frameProblems, stop);
    }
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is a worker as well; if a thread cannot be started,
    // the ones already running share the work.
    for (int t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            break;
        }
    }
    worker();
    for (auto& t : pool) t.join();
    if (frames.joinable()) frames.join();

    // Paths that already have a problem; used at the end to leave out framemd5 problems that would
    // only repeat it.
    std::set<std::string> named;
    for (const auto& p : problems) named.insert(p.path);
    for (const HashTask& task : tasks) {
        ++check.files;
        check.bytes += task.bytes;
        if (!task.readable) {
            problems.push_back({"changed", task.path, "cannot be read: " + std::string(std::strerror(EACCES))});
            named.insert(task.path);
            continue;
        }
        for (const auto& [a, sum] : expected[task.path].sums) {
            // results has the order of algorithms, so the position found here also selects the
            // computed sum.
            const auto at = std::find(task.algorithms.begin(), task.algorithms.end(), a) - task.algorithms.begin();
            if (task.results[static_cast<std::size_t>(at)] != sum) {
                problems.push_back({"changed", task.path, "its " + a + " differs from the manifest's"});
                named.insert(task.path);
                // One differing sum is enough; further ones would report the same file again.
                break;
            }
        }
    }
    // The Payload-Oxum: octets and files of the payload as the bag was made.
    if (auto oxum = info.find("Payload-Oxum"); oxum != info.end()) {
        std::uint64_t bytes = 0;
        for (const std::string& p : present) {
            std::error_code e;
            bytes += fs::file_size(dir / p, e);
        }
        // Written as Payload-Oxum is, bytes, a dot, then the file count: two files of 100 and 50
        // bytes give "150.2".
        const std::string actual = std::to_string(bytes) + "." + std::to_string(present.size());
        // A missing or added payload file already explains a difference.
        const bool explained = std::any_of(problems.begin(), problems.end(), [](const BagProblem& p) {
            return (p.kind == "missing" || p.kind == "added") && p.path.rfind("data/", 0) == 0;
        });
        if (oxum->second != actual && !explained) {
            problems.push_back({"bad", "bag-info.txt", "its Payload-Oxum " + oxum->second +
                                                              " does not match the payload (" + actual + ")"});
        }
    }
    // A list or master already named as changed says enough.
    bool masterNamed = false;
    for (const auto& p : named) {
        if (p.rfind("data/", 0) == 0 && Lower(fs::path(p).extension().string()) == ".ksr") masterNamed = true;
    }
    for (const auto& p : frameProblems) {
        // A changed or missing master would make its lists fail as well, so their problems are
        // dropped in favour of the cause.
        if (!masterNamed && !named.count(p.path)) problems.push_back(p);
    }
    // Sorted by path for the reader; being stable, the sort keeps several problems of one path in
    // the order they were found.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const BagProblem& a, const BagProblem& b) { return a.path < b.path; });
    return check;
}

}  // namespace kestrel
