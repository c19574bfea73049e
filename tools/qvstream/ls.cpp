// qvstream ls: the streams the senders on a server announce, as a table or as JSON.
#include <qv/qvstream.h>

#include "tools/qvstream/args.hpp"
#include "tools/qvstream/commands.hpp"
#include "tools/qvstream/common.hpp"
#include "tools/qvstream/directory.hpp"
#include "tools/qvstream/endpoint.hpp"
#include "tools/qvstream/session.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace qvcli {

namespace {

// Defaults hold for whatever the command line leaves out. define() ties the options to these
// fields by pointer or reference, so the object has to outlive the parsing.
struct LsArgs {
    std::string url;
    bool json = false;
    bool watch = false;
    double interval = 2;
    // Negative means not given: --wait itself accepts no negative number, so -1 cannot collide
    // with a typed value.
    double wait = -1;
    CommonArgs common;
};

CommandDef define(LsArgs &a) {
    return {
        "ls",
        "List the streams announced on the server of URL (an endpoint without a name; with /NAME "
        "only that name's; left out: the server of -s, else NATS_URL, else nats://127.0.0.1:4222): "
        "name, pattern, sample type, sample rate and centre frequency of the "
        "last frame, measured Msamples/s, frames sent, sender's host and the age of its last "
        "announcement; where a listed name is retained (qvstream retain), its window, the bytes "
        "held and the age of the oldest message kept too. The server's last-value bucket is read "
        "where JetStream is on, else the "
        "announcements are listened to for 2.2 s. Announcements that are malformed, oversized "
        "or inconsistent are skipped and counted on stderr; a listing that had no room for "
        "every stream says so there (and in --json: truncated).",
        {{"URL", &a.url, true}},
        {
            {"--json", "", "one line of JSON per listing instead of the table.", flag(a.json)},
            {"--watch", "", "list again every interval until Ctrl-C.", flag(a.watch)},
            {"--interval", "S", "seconds between listings with --watch (default 2).",
             number(a.interval, Sign::positive)},
            {"--wait", "MS",
             "listen to the announcement subject this long (default: 0 when "
             "the bucket was read whole, else 2200).",
             number(a.wait, Sign::non_negative)},
        }};
}

// Sleeps for seconds, in slices, until then or an interrupt; false on the interrupt.
bool pause_for(double seconds) {
    // A fixed end on the clock keeps oversleeping in single slices from adding up.
    const auto end = after(Clock::now(), seconds);
    while (Clock::now() < end) {
        if (qv_interrupted()) return false;
        // Short slices bound how long Ctrl-C goes unnoticed: a 2 s interval is about 40 slices,
        // with a check before each.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Catches an interrupt that came during the last slice.
    return !qv_interrupted();
}

int run(int argc, char **argv) {
    const char *cmd = "ls";
    LsArgs a;
    if (auto rc = read_arguments(define(a), a.common, argc, argv)) return *rc;
    Endpoint ep;
    if (!read_endpoint(cmd, a.url, ep)) return kExitUsage;
    CommandSession session;
    if (int rc = session.begin(cmd, ep, a.common.local); rc != kExitOk) return rc;
    // As given: the library connects as for any context and lists the name's streams alone
    // when the URL names one.
    const std::string &url = ep.text;
    // The fraction is dropped, so 250.7 becomes 250 and 0.5 becomes 0, which still counts as
    // given; -1 leaves the choice to list_directory().
    const int wait_ms = a.wait < 0 ? -1 : static_cast<int>(a.wait);
    // Escape sequences go to a terminal only, so a pipe or file gets plain tables one after
    // another.
    const bool clear = a.watch && !a.json && isatty(STDOUT_FILENO);
    for (;;) {
        Listing l = list_directory(url, wait_ms);
        // Ctrl-C is the normal way out of --watch, so it is tested ahead of the failures and exits
        // with success.
        if (l.rc == QV_ERR_INTERRUPTED) return kExitOk;
        if (l.rc == QV_ERR_INIT) return report_create_failure(cmd, ep, "directory reader");
        if (l.rc < 0) {
            std::fputs(listing_failure(cmd, l).c_str(), stderr);
            return kExitStream;
        }
        add_retention(l, url);
        if (a.json) {
            std::printf("%s\n", directory_json(l).c_str());
        } else {
            // Cleared only once the new listing is complete, so the old table stays readable while
            // announcements are collected.
            if (clear) std::printf("\033[H\033[2J");
            std::fputs(directory_table(l).c_str(), stdout);
        }
        std::fputs(directory_warnings(cmd, l).c_str(), stderr);
        // A write error may surface only when the buffer is flushed, so this precedes ferror().
        // With SIGPIPE ignored in main(), that check is what ends --watch after the reader of a
        // pipe has gone.
        std::fflush(stdout);
        if (!a.watch || std::ferror(stdout) || !pause_for(a.interval)) return kExitOk;
    }
}

// The LsArgs here only gives define() something to bind to; nothing is parsed into it.
std::string usage() {
    LsArgs a;
    return command_usage(define(a));
}

}  // namespace

// main() matches the name and passes run what follows it: "qvstream ls --json" arrives as argc 1
// with argv[0] "--json".
const Command kLsCommand{"ls", "list the streams a server carries", usage, run};

}  // namespace qvcli
