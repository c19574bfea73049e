// qvstream: the command-line front of the library. main() sets up the output and dispatches; the
// commands are listed in commands.def and each lives in a file of its own; the output contract
// and the exit codes are in common.hpp.
#include <qv/qvstream.h>

#include "tools/qvstream/args.hpp"
#include "tools/qvstream/commands.hpp"
#include "tools/qvstream/common.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char **argv) {
    using namespace qvcli;
    // One line at a time even into a pipe, so a reader sees progress as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A reader that goes away (qvstream tap ... | head) ends the command through the failed
    // write, so a local server is still stopped and its store removed.
    std::signal(SIGPIPE, SIG_IGN);
    // -s/--server and --context may stand before the command, as in nats -s URL sub.
    const int at = read_leading_options(argc, argv, 1);
    if (at < 0) return kExitUsage;
    if (at >= argc) {
        std::fputs(usage_text().c_str(), stderr);
        return kExitUsage;
    }
    const std::string_view command = argv[at];
    if (command == "help" && at + 1 < argc) {
        const std::string page = command_page(argv[at + 1]);
        if (!page.empty()) {
            std::fputs(page.c_str(), stdout);
            return kExitOk;
        }
    } else if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(usage_text().c_str(), stdout);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("qvstream %d.%d.%d\n", QV_VERSION_MAJOR, QV_VERSION_MINOR, QV_VERSION_PATCH);
        return kExitOk;
    }
    // help NAME of no command falls through to the complaint about NAME.
    const int named = command == "help" ? at + 1 : at;
    for (const Command *c : kCommands)
        if (command == c->name) return c->run(argc - at - 1, argv + at + 1);
    std::string names;
    for (size_t k = 0; k < kCommandCount; ++k)
        names += std::string(k == 0                   ? ""
                             : k + 1 == kCommandCount ? " or "
                                                      : ", ") +
                 kCommands[k]->name;
    std::fprintf(stderr, "qvstream: unknown command '%s' (expected %s; see qvstream --help)\n",
                 argv[named], names.c_str());
    return kExitUsage;
}
