// The `kestrel` command: dispatch to the registered subcommands.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/message.h"
#include "cli/command.h"

namespace kestrel::cli {

namespace {
std::vector<Command>& Registry() {
    static std::vector<Command> commands;
    return commands;
}
}  // namespace

bool RegisterCommand(const Command& command) {
    Registry().push_back(command);
    return true;
}

const std::vector<Command>& Commands() { return Registry(); }

}  // namespace kestrel::cli

static void PrintHelp(FILE* out) {
    std::fputs("usage: kestrel COMMAND [OPTIONS]   (kestrel COMMAND --help for details)\n\ncommands:\n", out);
    for (const auto& c : kestrel::cli::Commands()) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
}

int main(int argc, char** argv) {
    using namespace kestrel::cli;
    kestrel::SetMessageHandler([](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
    if (argc < 2) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintHelp(stdout);
        return kExitOk;
    }
    for (const auto& c : Commands()) {
        if (name == c.name) return c.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "kestrel: unknown command '%s'\n", name.c_str());
    PrintHelp(stderr);
    return kExitUsage;
}
