// Subcommands of the `kestrel` command. Each lives in its own cmd_*.cpp and
// registers itself with KESTREL_COMMAND, so commands can be added independently.
#pragma once

#include <string>
#include <vector>

namespace kestrel::cli {

// Exit statuses of every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* summary;  // one line for `kestrel --help`
    CommandFn run;        // receives the arguments after the command's name
};

bool RegisterCommand(const Command& command);
const std::vector<Command>& Commands();

}  // namespace kestrel::cli

#define KESTREL_CONCAT_INNER(a, b) a##b
#define KESTREL_CONCAT(a, b) KESTREL_CONCAT_INNER(a, b)
#define KESTREL_COMMAND(name, summary, fn) \
    static const bool KESTREL_CONCAT(kRegistered_, __LINE__) = ::kestrel::cli::RegisterCommand({name, summary, fn})
