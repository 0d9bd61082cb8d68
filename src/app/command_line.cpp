/*
 * Splits the arguments into a start-up path and two connection options. The options are searched
 * in all arguments joined by spaces, while the path is gathered only from arguments without an
 * option, so a path that was split at single spaces is put together again.
 */
#include "app/command_line.h"

namespace kestrel::app {

namespace {

std::string OptionValue(const std::string& whole, const char* option) {
    const std::size_t at = whole.find(option);
    if (at == std::string::npos) return {};
    const std::size_t from = at + std::char_traits<char>::length(option);
    std::size_t end = whole.find(' ', from);
    if (end == std::string::npos) end = whole.size();
    // In "a.avi /PORT:5000" the option is found at 6, so the value starts at 12 and runs to the
    // end: "5000".
    std::string value = whole.substr(from, end - from);
    if (value.size() > kOptionValueMax) value.resize(kOptionValueMax);
    return value;
}

bool IsOption(const std::string& arg) { return arg.find("/IP:") != std::string::npos || arg.find("/PORT:") != std::string::npos; }

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine out;
    std::string whole;
    std::string path;
    for (const std::string& a : args) {
        if (!whole.empty()) whole += ' ';
        whole += a;
        // The options are not part of the recording's path.
        if (IsOption(a)) continue;
        if (!path.empty()) path += ' ';
        path += a;
    }
    for (char c : path)
        if (c != '"') out.startupPath += c;
    if (out.startupPath.size() > kStartupPathMax) out.startupPath.resize(kStartupPathMax);
    out.cmdIp = OptionValue(whole, "/IP:");
    out.cmdPort = OptionValue(whole, "/PORT:");
    out.autoConnectPending = !out.cmdIp.empty() && !out.cmdPort.empty();
    return out;
}

}  // namespace kestrel::app
