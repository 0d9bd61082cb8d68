// The `kestrel` command: dispatch to the registered subcommands.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/message.h"
#include "base/version.h"
#include "cli/args.h"
#include "cli/command.h"

namespace kestrel::cli {

namespace {
// The vector is a local static, built on the first call. Commands register from static
// initialisers in other source files, whose order is unspecified, so a namespace-scope vector
// might not be constructed yet.
std::vector<Command>& Registry() {
    static std::vector<Command> commands;
    return commands;
}
}  // namespace

bool RegisterCommand(const Command& command) {
    Registry().push_back(command);
    // The value carries no information; it lets KESTREL_COMMAND make the call as the initialiser
    // of a static bool.
    return true;
}

const std::vector<Command>& Commands() { return Registry(); }

}  // namespace kestrel::cli

static void PrintHelp(FILE* out) {
    std::fputs("usage: kestrel COMMAND [OPTIONS]   (kestrel help COMMAND, or kestrel COMMAND --help, for details)\n"
               "       kestrel --version\n\ncommands:\n",
               out);
    for (const auto& c : kestrel::cli::Commands()) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fputs("\nEvery command takes --quiet (-q): no progress bar (one is shown on a terminal only).\n", out);
}

static const kestrel::cli::Command* FindCommand(const std::string& name) {
    for (const auto& c : kestrel::cli::Commands()) {
        // The pointer refers into the registry's vector, so it stays valid only while no further
        // command is registered.
        if (name == c.name) return &c;
    }
    return nullptr;
}

int main(int argc, char** argv) {
    using namespace kestrel::cli;
    kestrel::SetMessageHandler([](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
    if (argc < 2) {
        PrintHelp(stderr);
        // A missing command is a usage error, so the help goes to standard error with status 2;
        // help that was asked for goes to standard output.
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--version" || name == "-V") {
        std::printf("kestrel %s\n", KESTREL_VERSION);
        return FinishOutput();
    }
    if (name == "--help" || name == "-h" || name == "help") {
        if (name == "help" && argc > 2) {
            const Command* c = FindCommand(argv[2]);
            if (!c) {
                std::fprintf(stderr, "kestrel: help: %s: unknown command\n", argv[2]);
                PrintHelp(stderr);
                return kExitUsage;
            }
            SetCommandName(c->name);
            // `kestrel help verify` thus runs the same path as `kestrel verify --help`, and each
            // command keeps its own help text.
            return c->run({"--help"});
        }
        PrintHelp(stdout);
        return FinishOutput();
    }
    if (const Command* c = FindCommand(name)) {
        SetCommandName(c->name);
        // The program and command names are dropped: `kestrel verify DIR --quiet` passes DIR and
        // --quiet. With argc at 2 the range is empty.
        return c->run(std::vector<std::string>(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "kestrel: %s: unknown command\n", name.c_str());
    PrintHelp(stderr);
    return kExitUsage;
}
