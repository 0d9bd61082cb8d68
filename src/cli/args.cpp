#include "cli/args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "cli/command.h"

namespace kestrel::cli {

Args::Args(const std::vector<std::string>& args, std::set<std::string> valueOptions,
           std::set<std::string> flagOptions) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help_ = true;
            continue;
        }
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a.substr(2);
            std::optional<std::string> inlineValue;
            if (auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            if (valueOptions.count(name)) {
                if (inlineValue) values_[name] = *inlineValue;
                else if (i + 1 < args.size()) values_[name] = args[++i];
                else {
                    error_ = "option --" + name + " needs a value";
                    return;
                }
            } else if (flagOptions.count(name) && !inlineValue) {
                flags_.insert(name);
            } else {
                error_ = "unknown option --" + name;
                return;
            }
            continue;
        }
        if (a == "--") {
            for (++i; i < args.size(); ++i) positional_.push_back(args[i]);
            break;
        }
        positional_.push_back(a);
    }
}

bool Args::has(const std::string& name) const { return flags_.count(name) || values_.count(name); }

std::optional<std::string> Args::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int64_t> Args::integer(const std::string& name, std::int64_t min, std::int64_t max) {
    auto v = value(name);
    if (!v) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    if (v->empty() || *end != '\0' || errno != 0 || n < min || n > max) {
        error_ = "--" + name + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        return std::nullopt;
    }
    return n;
}

std::optional<double> Args::number(const std::string& name, double min, double max) {
    auto v = value(name);
    if (!v) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    if (v->empty() || *end != '\0' || !std::isfinite(d) || d < min || d > max) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "--%s takes a number from %g to %g", name.c_str(), min, max);
        error_ = buf;
        return std::nullopt;
    }
    return d;
}

int UsageError(const char* command, const std::string& message, const char* usage) {
    std::fprintf(stderr, "kestrel %s: %s\nusage: %s\n", command, message.c_str(), usage);
    return kExitUsage;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "kestrel: %s\n", message.c_str());
    return kExitFailure;
}

Progress::Progress(std::string label) : label_(std::move(label)), terminal_(isatty(STDERR_FILENO) != 0) {}

Progress::~Progress() { Finish(); }

void Progress::Update(double fraction) {
    if (finished_) return;
    if (!(fraction >= 0)) fraction = 0;
    if (fraction > 1) fraction = 1;
    const int percent = static_cast<int>(fraction * 100.0);
    if (percent == shown_) return;
    shown_ = percent;
    if (terminal_) {
        const int width = 40;
        const int filled = percent * width / 100;
        std::fprintf(stderr, "\r%s [%s%s] %3d%%", label_.c_str(), std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), percent);
    } else {
        std::fprintf(stderr, "%s %d%%\n", label_.c_str(), percent);
    }
    std::fflush(stderr);
}

void Progress::Finish() {
    if (finished_) return;
    finished_ = true;
    if (terminal_ && shown_ >= 0) std::fputc('\n', stderr);
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::optional<std::string> ReadPassword(const Args& args, std::string* error) {
    if (auto file = args.value("password-file")) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) {
            if (error) *error = "cannot read the password file " + *file;
            return std::nullopt;
        }
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    if (const char* env = std::getenv("KESTREL_PASSWORD")) return std::string(env);
    return std::string();
}

std::optional<std::string> RecordingPathProblem(const std::string& path, bool* blockDevice) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "cannot open " + path + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return path + " is a directory, not a recording";
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return path + " is not a recording file or a disk";
    if (blockDevice) *blockDevice = S_ISBLK(st.st_mode);
    return std::nullopt;
}

}  // namespace kestrel::cli
