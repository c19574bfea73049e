/*
 * Assembles the help pages, the whole usage and the page of one command, and returns them as text
 * without printing. Both draw on kCommands, whose entries supply a name, a summary and a usage()
 * section, and both add the same shared sections on endpoints, numbers, common options and exit
 * codes. The sections end with a newline of their own, so the single newline added between them
 * shows as a blank line.
 */
#include "tools/qvstream/commands.hpp"

#include "tools/qvstream/args.hpp"

#include <algorithm>
#include <cstring>

namespace qvcli {

namespace {

// One line per command, "    name    summary", the summaries in one column.
std::string command_list() {
    size_t width = 0;
    for (const Command *c : kCommands) width = std::max(width, std::strlen(c->name));
    std::string text;
    for (const Command *c : kCommands) {
        text += "    ";
        text += c->name;
        // Pads to the longest name plus three: if that name has 6 letters, tap gets 6 + 3 - 3 = 6
        // spaces.
        text.append(width + 3 - std::strlen(c->name), ' ');
        text += c->summary;
        text += '\n';
    }
    return text;
}

std::string endpoint_text() {
    return wrap("ENDPOINT is "
                "nats://host[:port][/name] (port 4222 and name \"default\" when left out), or "
                "tls:// for TLS, with user:password@ or token@ before the host, a server list "
                "h1:4222,h2:4222 for a cluster and ?creds=F&nkey=F&ca=F&cert=F&key=F&"
                "reconnect_buf=N&announce=0 after the name; NATS_CREDS, NATS_NKEY, NATS_USER, "
                "NATS_PASSWORD, NATS_CA, NATS_CERT and NATS_KEY are read as the nats tool reads "
                "them. Or the bare name (rx1), with the server from -s/--server, else NATS_URL, "
                "else the nats context selected (--context NAME or NATS_CONTEXT). Output shows "
                "the user part masked. A password or token in the endpoint "
                "is overwritten in the command line once read, but other users can see it there "
                "until then (and in shell histories): prefer NATS_USER with NATS_PASSWORD, or a "
                "credentials file (?creds=F or NATS_CREDS). With a password or token the client "
                "connects only to the servers the endpoint names, not to those a server "
                "advertises (?discover=1 allows them).",
                0, 0);
}

// The list of commands with a rate is typed by hand, while the parser decides from each command's
// table. A command that gains or loses its own -s needs an edit here, and so does a new suffix in
// si_number.
std::string numbers_text() {
    return wrap(
        "Rates, frequencies, sizes and counts take the SI suffixes k, M and G (--rate 2.4M, "
        "-f 433.92M, --block 64k; powers of ten), sample types any case (CI16, ci16). "
        "The short options are those of the SDR tools: -s rate, -f frequency, -g gain, "
        "-t type, where a command has them. -s or --server before the command is always "
        "the server (qvstream -s nats://h:4222 tap rx1); after the command -s is the "
        "sample rate in the commands that take a rate (tone, rx, tx) and the server in "
        "the others, and --server is the server everywhere.",
        0, 0);
}

// The numbers are written into the prose and not taken from the kExit constants, so the two have
// to be changed together.
std::string exit_codes_text() {
    return wrap("Exit codes: 0 done (also when interrupted by Ctrl-C or SIGTERM); 2 usage, bad "
                "option, bad endpoint, missing directory or existing files of a recording; 3 "
                "cannot connect to the server (or cannot start the local one); 4 stream error "
                "(send, receive or drain failed, sends lost to an outage, or the recording could "
                "not be written).",
                0, 0);
}

}  // namespace

// The name must match exactly, case included. An unknown one gives an empty string, by which the
// caller can tell.
std::string command_page(const char *name) {
    for (const Command *c : kCommands) {
        if (std::strcmp(c->name, name) != 0) continue;
        std::string text = c->usage();
        text += '\n';
        text += endpoint_text();
        text += '\n';
        text += numbers_text();
        text += '\n';
        text += common_usage();
        text += '\n';
        text += exit_codes_text();
        return text;
    }
    return {};
}

std::string usage_text() {
    // These lines are broken and aligned by hand and do not pass through wrap, which would shrink
    // the indent of the second one.
    std::string text = "usage: qvstream [-s URL] [--context NAME] COMMAND ARGUMENTS [OPTIONS]\n"
                       "       qvstream help COMMAND\n\nIQ streams over NATS:\n";
    // Appended piece by piece: GCC 12's -Wrestrict misreads "\n" + std::string at -O2.
    text += command_list();
    text += '\n';
    text += endpoint_text();
    text += '\n';
    text += numbers_text();
    // The newline goes in front of each command's section, which also parts the first one from the
    // text on numbers.
    for (const Command *c : kCommands) {
        text += '\n';
        text += c->usage();
    }
    text += '\n';
    text += common_usage();
    text += '\n';
    text += exit_codes_text();
    return text;
}

}  // namespace qvcli
