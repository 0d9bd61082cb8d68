// The program's command line: a recording to open at start-up and the DVR
// address and port of "/IP:" and "/PORT:".
#pragma once

#include <string>
#include <vector>

namespace kestrel::app {

// Buffer limits: the longest start-up path (the system's own limit, PATH_MAX
// less its NUL) and option values kept.
inline constexpr std::size_t kStartupPathMax = 4095;
inline constexpr std::size_t kOptionValueMax = 31;

struct CommandLine {
    std::string startupPath;  // empty: nothing is opened
    std::string cmdIp;
    std::string cmdPort;
    bool autoConnectPending = false;  // both options were given
};

// args are the arguments after the program name. The whole command line is
// searched for "/IP:" and "/PORT:" (case-sensitive, anywhere); each value runs
// to the next space or the end and is cut to kOptionValueMax characters. The
// start-up path is the other arguments joined by spaces with every double
// quote removed, cut to kStartupPathMax characters.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace kestrel::app
