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
        text.append(width + 3 - std::strlen(c->name), ' ');
        text += c->summary;
        text += '\n';
    }
    return text;
}

}  // namespace

std::string usage_text() {
    std::string text = "usage: qvstream COMMAND ARGUMENTS [OPTIONS]\n\nIQ streams over NATS:\n";
    // Appended piece by piece: GCC 12's -Wrestrict misreads "\n" + std::string at -O2.
    text += command_list();
    text += '\n';
    text += wrap("ENDPOINT is "
                 "nats://host[:port][/name] (port 4222 and name \"default\" when left out), or "
                 "tls:// for TLS, with user:password@ or token@ before the host, a server list "
                 "h1:4222,h2:4222 for a cluster and ?creds=F&nkey=F&ca=F&cert=F&key=F&"
                 "reconnect_buf=N&announce=0 after the name; NATS_CREDS, NATS_NKEY, NATS_USER, "
                 "NATS_PASSWORD, NATS_CA, NATS_CERT and NATS_KEY are read as the nats tool reads "
                 "them. Output shows the user part masked. A password or token in the endpoint "
                 "is overwritten in the command line once read, but other users can see it there "
                 "until then (and in shell histories): prefer NATS_USER with NATS_PASSWORD, or a "
                 "credentials file (?creds=F or NATS_CREDS). With a password or token the client "
                 "connects only to the servers the endpoint names, not to those a server "
                 "advertises (?discover=1 allows them).",
                 0, 0);
    for (const Command *c : kCommands) {
        text += '\n';
        text += c->usage();
    }
    text += '\n';
    text += common_usage();
    text += '\n';
    text += wrap("Exit codes: 0 done (also when interrupted by Ctrl-C or SIGTERM); 2 usage, bad "
                 "option, bad endpoint, missing directory or existing files of a recording; 3 "
                 "cannot connect to the server (or cannot start the local one); 4 stream error "
                 "(send, receive or drain failed, sends lost to an outage, or the recording could "
                 "not be written).",
                 0, 0);
    return text;
}

}  // namespace qvcli
