// A small option parser for the subcommands: "--name value", "--name=value",
// flags, and positional words. Unknown options are usage errors. Every
// command takes --help (-h) and --quiet (-q, no progress bar).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrel::cli {

class Args {
public:
    // valueOptions take a value, flagOptions do not (names without the leading "--").
    Args(const std::vector<std::string>& args, std::set<std::string> valueOptions,
         std::set<std::string> flagOptions);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    bool help() const { return help_; }
    bool quiet() const { return quiet_; }

    bool has(const std::string& name) const;
    std::optional<std::string> value(const std::string& name) const;
    const std::vector<std::string>& positional() const { return positional_; }

    // Typed getters: nullopt when absent; set error() when present but malformed.
    std::optional<std::int64_t> integer(const std::string& name, std::int64_t min, std::int64_t max);
    std::optional<double> number(const std::string& name, double min, double max);

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
    std::vector<std::string> positional_;
    std::string error_;
    bool help_ = false;
    bool quiet_ = false;
};

// The command being run ("info", "play", ...), for the messages; set before it runs.
void SetCommandName(const std::string& name);
const std::string& CommandName();
// A number as people write it: no exponent, no trailing zeros ("31536000", "0.1").
std::string FormatNumber(double value);

// Prints "kestrel: CMD: MESSAGE" and the usage line to stderr; returns kExitUsage.
int UsageError(const char* command, const std::string& message, const char* usage);
// Prints "kestrel: CMD: MESSAGE" (one line) to stderr; returns kExitFailure.
int Fail(const std::string& message);
// Prints "kestrel: CMD: MESSAGE" to stderr: a warning or a notice.
void Warn(const std::string& message);
// Flushes standard output; on a write error (a full disk, a closed pipe)
// says so and returns kExitFailure, else `status`.
int FinishOutput(int status = 0);

// Progress for long work: on a terminal (standard error) only, and not with
// --quiet; a bar redrawn in place with the time taken and an estimate of the
// time left. Ctrl-C or a termination request while it shows ends its line
// before the command dies (commands that take those signals themselves block
// them, and end it when they are done).
class Progress {
public:
    explicit Progress(std::string label);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Update(double fraction);  // 0..1; redraws when the shown value changes, or each second
    void Done();                   // the work is complete: 100 %, and the line ends
    void Finish();                 // the line ends where it is (stopped, or nothing to show)

private:
    void Draw(double fraction, std::chrono::steady_clock::time_point now);

    std::string label_;
    bool terminal_;
    int shown_ = -1;
    bool finished_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point begin_;
    std::chrono::steady_clock::time_point lastDraw_;
};

// True when progress may be shown: --quiet was not given (by any Args).
bool ProgressWanted();

// A JSON string literal for text (quotes, backslashes and control characters escaped).
std::string JsonString(const std::string& text);

// The core's check whether path reads as a recording, with the option that
// reads it named when the other word order does ("...; it reads as a raw
// disk: give --disk").
std::optional<std::string> NotARecording(const std::string& path, bool disk);

// Reads a password from --password-file or the KESTREL_PASSWORD environment variable.
std::optional<std::string> ReadPassword(const Args& args, std::string* error);

}  // namespace kestrel::cli
