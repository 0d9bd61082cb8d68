/*
 * Parses a subcommand's words and gives the commands their shared output: error lines, a progress
 * bar, JSON strings. The Args constructor stops at the first bad word and leaves the text in
 * error_, which the typed getters also fill, so callers test ok() after parsing and again after
 * reading numbers. The command name and the quiet flag are process-wide: one prefixes messages,
 * the other keeps Progress from drawing. Progress takes over SIGINT and SIGTERM with its first
 * drawn bar and gives them back when it finishes.
 */
#include "cli/args.h"

#include <fcntl.h>
#include <signal.h>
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
#include "recording/recording_check.h"

namespace kestrel::cli {

namespace {
std::string& CurrentCommand() {
    static std::string name;
    return name;
}
bool gQuiet = false;
}  // namespace

void SetCommandName(const std::string& name) { CurrentCommand() = name; }
const std::string& CommandName() { return CurrentCommand(); }
bool ProgressWanted() { return !gQuiet; }

Args::Args(const std::vector<std::string>& args, std::set<std::string> valueOptions,
           std::set<std::string> flagOptions) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help_ = true;
            continue;
        }
        if (a == "--quiet" || a == "-q") {
            quiet_ = true;
            // Progress reads this once, in its constructor, so the arguments have to be parsed
            // before a bar is made.
            gQuiet = true;
            continue;
        }
        // The size test lets a bare "--" through to its own case below.
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a.substr(2);
            std::optional<std::string> inlineValue;
            // Only the first '=' splits, so a value may hold more of them: --a=b=c gives a the
            // value b=c.
            if (auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            if (valueOptions.count(name)) {
                if (inlineValue) values_[name] = *inlineValue;
                else if (i + 1 < args.size()) values_[name] = args[++i];
                else {
                    error_ = "--" + name + ": needs a value";
                    return;
                }
            } else if (flagOptions.count(name) || name == "help" || name == "quiet") {
                // --help=x and --quiet=x get here, since the tests above match the bare words
                // only.
                if (inlineValue) {
                    error_ = "--" + name + "=" + *inlineValue + ": --" + name + " takes no value";
                    return;
                }
                flags_.insert(name);
            } else {
                error_ = "--" + name + ": unknown option";
                return;
            }
            continue;
        }
        if (a == "--") {
            for (++i; i < args.size(); ++i) positional_.push_back(args[i]);
            break;
        }
        if (a.size() > 1 && a[0] == '-') {
            // Single-dash options are only -h and -q; "-" alone is a word (standard output or input).
            error_ = a + ": unknown option";
            if (a.size() == 2) {
                const char letter = a[1];
                // The hint is the first name with that letter, value options before flags and each
                // set in alphabetical order.
                for (const auto* names : {&valueOptions, &flagOptions}) {
                    for (const std::string& n : *names) {
                        if (!n.empty() && n[0] == letter) {
                            error_ += " (did you mean --" + n + "?)";
                            return;
                        }
                    }
                }
            }
            return;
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
    // strtoll reports overflow through errno alone and does not clear it on success.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    // The empty test is needed because an empty text also leaves end at the terminator.
    if (v->empty() || *end != '\0' || errno != 0 || n < min || n > max) {
        // The first error stays, so several getters can run before the caller looks.
        if (error_.empty()) {
            error_ = "--" + name + " " + *v + ": takes a whole number from " + std::to_string(min) +
                     (max == INT64_MAX ? std::string(" up") : " to " + std::to_string(max));
        }
        return std::nullopt;
    }
    return n;
}

std::optional<double> Args::number(const std::string& name, double min, double max) {
    auto v = value(name);
    if (!v) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    // strtod accepts "nan" and "inf"; a NaN would pass both range comparisons.
    if (v->empty() || *end != '\0' || !std::isfinite(d) || d < min || d > max) {
        if (error_.empty()) {
            error_ = "--" + name + " " + *v + ": takes a number from " + FormatNumber(min) + " to " + FormatNumber(max);
        }
        return std::nullopt;
    }
    return d;
}

std::string FormatNumber(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", value);
    // The point stops the trimming of zeros: 100 becomes "100.000000", then "100.", then "100".
    std::string text = buf;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

int UsageError(const char* command, const std::string& message, const char* usage) {
    std::fprintf(stderr, "kestrel: %s: %s\nusage: %s\n", command, message.c_str(), usage);
    return kExitUsage;
}

namespace {
void Say(const std::string& message) {
    if (CommandName().empty()) std::fprintf(stderr, "kestrel: %s\n", message.c_str());
    else std::fprintf(stderr, "kestrel: %s: %s\n", CommandName().c_str(), message.c_str());
}
}  // namespace

int Fail(const std::string& message) {
    Say(message);
    return kExitFailure;
}

void Warn(const std::string& message) { Say(message); }

int FinishOutput(int status) {
    // ferror also catches a write that failed earlier, when this last flush has nothing left to
    // report.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    // Saved first, as building the message may change errno.
    const int reason = errno;
    return Fail(std::string("cannot write the standard output: ") + std::strerror(reason));
}

namespace {

// The bar's line ends before a signal that would kill the process mid-line.
volatile sig_atomic_t gBarShown = 0;
struct sigaction gOldInt {}, gOldTerm {};

// Uses only calls that are allowed in a signal handler. Raising the signal again under its default
// action makes the process die of it, so the parent sees the true cause.
extern "C" void EndBarAndDie(int sig) {
    if (gBarShown) {
        const char nl = '\n';
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, &nl, 1);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void CatchStops() {
    struct sigaction act {};
    act.sa_handler = EndBarAndDie;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &act, &gOldInt);
    ::sigaction(SIGTERM, &act, &gOldTerm);
}

void ReleaseStops() {
    ::sigaction(SIGINT, &gOldInt, nullptr);
    ::sigaction(SIGTERM, &gOldTerm, nullptr);
}

// Rounds to the nearest second: 65.4 gives "1:05", 3725 gives "1:02:05".
std::string Clock(double seconds) {
    const long long s = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

}  // namespace

Progress::Progress(std::string label)
    : label_(std::move(label)),
      terminal_(isatty(STDERR_FILENO) != 0 && ProgressWanted()),
      begin_(std::chrono::steady_clock::now()) {}

// Ends the bar's line when a command returns early.
Progress::~Progress() { Finish(); }

void Progress::Update(double fraction) {
    if (finished_ || !terminal_) return;
    // Written as a negation so that NaN becomes 0 too.
    if (!(fraction >= 0)) fraction = 0;
    if (fraction > 1) fraction = 1;
    const int percent = static_cast<int>(fraction * 100.0);
    const auto now = std::chrono::steady_clock::now();
    // An unchanged percentage is still redrawn once a second, to keep the times moving.
    if (percent == shown_ && now - lastDraw_ < std::chrono::seconds(1)) return;
    Draw(fraction, now);
}

void Progress::Draw(double fraction, std::chrono::steady_clock::time_point now) {
    // The signals are left alone until there is a line to end.
    if (!drawn_) {
        drawn_ = true;
        gBarShown = 1;
        CatchStops();
    }
    const int percent = static_cast<int>(fraction * 100.0);
    shown_ = percent;
    lastDraw_ = now;
    const double elapsed = std::chrono::duration<double>(now - begin_).count();
    std::string times = Clock(elapsed);
    if (percent >= 100) {
        times += " in all";
    } else if (fraction > 0.005 && elapsed >= 1.0) {
        // At a quarter done after 10 s, 10 * 0.75 / 0.25 = 30 s are left. Very early fractions are
        // skipped, as the division would make the estimate jump.
        times += ", about " + Clock(elapsed * (1.0 - fraction) / fraction) + " left";
    }
    const int width = 30;
    const int filled = percent * width / 100;
    // \033[K clears what a longer earlier line left.
    std::fprintf(stderr, "\r%s [%s%s] %3d%%  %s\033[K", label_.c_str(), std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), percent, times.c_str());
    std::fflush(stderr);
}

void Progress::Done() {
    if (finished_) return;
    if (terminal_ && shown_ != 100) Draw(1.0, std::chrono::steady_clock::now());
    Finish();
}

void Progress::Finish() {
    // Makes the destructor harmless after Done() or an explicit Finish().
    if (finished_) return;
    finished_ = true;
    if (drawn_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
        // Cleared once the newline is out, so that a late signal adds no second one.
        gBarShown = 0;
        ReleaseStops();
    }
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative as signed char and be escaped
    // as control characters.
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

// The file wins over the environment variable. Line ends at the end of the file are dropped, other
// white space is kept. Only a file that cannot be opened gives nullopt; with neither source the
// result is an empty string.
std::optional<std::string> ReadPassword(const Args& args, std::string* error) {
    if (auto file = args.value("password-file")) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) {
            if (error) *error = "cannot read the password file " + *file + ": " + std::strerror(errno);
            return std::nullopt;
        }
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    if (const char* env = std::getenv("KESTREL_PASSWORD")) return std::string(env);
    return std::string();
}

std::optional<std::string> NotARecording(const std::string& path, bool disk) {
    bool otherReads = false;
    // The qualifier is needed: inside this namespace the plain name finds the two-argument
    // function being defined.
    std::optional<std::string> message = kestrel::NotARecording(path, disk, &otherReads);
    if (message && otherReads) {
        *message += disk ? "; it reads as a recording file without --disk" : "; it reads as a raw disk: give --disk";
    }
    return message;
}

}  // namespace kestrel::cli
