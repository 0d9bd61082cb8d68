/*
 * Resolves a recording's path and opens it, so a key comes only from something that can be read,
 * then takes the size from the open descriptor.
 */
#include "recording/recording_key.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestrel {

std::optional<RecordingKey> RecordingKeyOf(const std::string& recordingPath, std::string* error) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(recordingPath, ec);
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    const int fd = ec ? -1 : ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (error) *error = recordingPath + ": " + (ec ? ec.message() : std::string(std::strerror(errno)));
        return std::nullopt;
    }
    struct stat st {};
    RecordingKey key{canonical.string(), 0};
    if (::fstat(fd, &st) == 0) {
        key.size = static_cast<std::uint64_t>(st.st_size);
        std::uint64_t bytes = 0;
        // For a block device st_size is not its capacity, so the driver is asked.
        if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0) key.size = bytes;
    }
    ::close(fd);
    return key;
}

}  // namespace kestrel
