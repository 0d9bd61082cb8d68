// A small option parser for the subcommands: "--name value", "--name=value",
// flags, and positional words. Unknown options are usage errors.
#pragma once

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
};

// Prints "kestrel CMD: MESSAGE" and the usage line to stderr; returns kExitUsage.
int UsageError(const char* command, const std::string& message, const char* usage);
// Prints "kestrel: MESSAGE" to stderr; returns kExitFailure.
int Fail(const std::string& message);

// Progress for long work: a bar on a terminal, plain "NN%" lines otherwise.
class Progress {
public:
    explicit Progress(std::string label);
    ~Progress();
    void Update(double fraction);  // 0..1; redraws only when the shown value changes
    void Finish();

private:
    std::string label_;
    bool terminal_;
    int shown_ = -1;
    bool finished_ = false;
};

// A JSON string literal for text (quotes, backslashes and control characters escaped).
std::string JsonString(const std::string& text);

// What is wrong with PATH as a recording, checked before it is opened: only a
// regular file or a block device is read (opening a FIFO would wait for a
// writer for ever, a directory holds no blocks). nullopt when it may be
// opened; blockDevice (when given) tells whether it is a disk.
std::optional<std::string> RecordingPathProblem(const std::string& path, bool* blockDevice = nullptr);

// Reads a password from --password-file or the KESTREL_PASSWORD environment variable.
std::optional<std::string> ReadPassword(const Args& args, std::string* error);

}  // namespace kestrel::cli
