// qvstream info: one stream's announcement and metadata.
#include <qv/qvstream.h>

#include "tools/qvstream/args.hpp"
#include "tools/qvstream/commands.hpp"
#include "tools/qvstream/common.hpp"
#include "tools/qvstream/directory.hpp"
#include "tools/qvstream/endpoint.hpp"
#include "tools/qvstream/retention.hpp"
#include "tools/qvstream/session.hpp"

#include <cstdio>

namespace qvcli {

namespace {

// The definition built by define points into this struct, so an object of it must outlive the
// CommandDef made from it.
struct InfoArgs {
    std::string endpoint;
    bool json = false;
    // A negative value means that --wait was not given; the option itself takes no negative
    // numbers, so the two can't be confused.
    double wait = -1;
    CommonArgs common;
};

// Serves both run, which parses into a, and usage, which only wants the text, so that the options
// accepted and the options described come from one list.
CommandDef define(InfoArgs &a) {
    return {"info",
            "Print the announcement of the stream ENDPOINT names: "
            "every field and the metadata its sender set, one per line (each sending context of "
            "the name in turn), and what the server keeps of it where it is retained (qvstream "
            "retain). Exit code 4 when no stream of that name is announced.",
            {{"ENDPOINT", &a.endpoint}},
            {
                {"--json", "", "the announcement as one line of JSON instead.", flag(a.json)},
                {"--wait", "MS",
                 "listen to the announcement subject this long (default: 0 when "
                 "the bucket was read whole, else 2200).",
                 number(a.wait, Sign::non_negative)},
            }};
}

// ISO 8601 for people, the exact nanoseconds beside (as --json has them).
std::string time_text(uint64_t ns) { return iso_time(ns) + " (" + timestamp_text(ns) + ")"; }

// Every text that came from the sender passes through printable, the metadata keys included. Rates
// and frequencies are printed twice, rounded for reading and then with up to 12 digits: "2.4 Msps
// (2400000 Hz)".
void print_stream(const AnnouncedStream &s) {
    std::printf("name         %s\n", printable(s.name).c_str());
    std::printf("id           %s\n", printable(s.id).c_str());
    std::printf("pattern      %s\n", printable(s.pattern).c_str());
    std::printf("type         %s\n", printable(s.type).c_str());
    std::printf("sample rate  %s (%.12g Hz)\n", rate_text(s.fs).c_str(), s.fs);
    std::printf("centre freq  %s (%.12g Hz)\n", frequency_text(s.fc).c_str(), s.fc);
    std::printf("frames       %llu\n", static_cast<unsigned long long>(s.frames));
    std::printf("samples      %llu\n", static_cast<unsigned long long>(s.samples));
    std::printf("measured     %s\n", rate_text(s.rate).c_str());
    std::printf("host         %s\n", printable(s.host).c_str());
    std::printf("pid          %lld\n", static_cast<long long>(s.pid));
    std::printf("version      %s\n", printable(s.version).c_str());
    std::printf("started      %s\n", time_text(s.start_ns).c_str());
    std::printf("announced    %s (%.1f s ago)\n", time_text(s.time_ns).c_str(), s.age_s);
    for (const auto &[k, v] : s.meta)
        std::printf("meta         %s = %s\n", printable(k).c_str(), printable(v).c_str());
}

// The checks that need no server come first, so a mistyped command ends before session.begin is
// given the --local option. After that come the listing, the retention and the printing.
int run(int argc, char **argv) {
    const char *cmd = "info";
    InfoArgs a;
    // A value here means the command is already finished and holds its exit code; only an empty
    // result lets it go on.
    if (auto rc = read_arguments(define(a), a.common, argc, argv)) return *rc;
    Endpoint ep;
    if (!read_endpoint(cmd, a.endpoint, ep)) return kExitUsage;
    // parse_endpoint also handles a bare name, whose servers come from the environment. Such a
    // name has no "://" and is turned away here, as is a URL without a name.
    if (!names_a_stream(a.endpoint))
        return usage_error(cmd, "ENDPOINT must name a stream (nats://host[:port]/NAME)");
    CommandSession session;
    if (int rc = session.begin(cmd, ep, a.common.local); rc != kExitOk) return rc;
    // -1 stands for "not given" and leaves the length of the wait to the library; a fraction of a
    // millisecond is dropped.
    Listing l = list_directory(ep.text, a.wait < 0 ? -1 : static_cast<int>(a.wait));
    // The two special codes have to be tested before the general rc < 0, which would otherwise
    // report an interrupt as a failed listing.
    if (l.rc == QV_ERR_INTERRUPTED) return kExitOk;
    if (l.rc == QV_ERR_INIT) return report_create_failure(cmd, ep, "directory reader");
    if (l.rc < 0) {
        std::fputs(listing_failure(cmd, l).c_str(), stderr);
        return kExitStream;
    }
    // The listing itself succeeded here, but a name nobody announces still counts as a failure for
    // this command.
    if (l.streams.empty()) {
        std::fprintf(stderr, "qvstream %s: no stream '%s' is announced on %s\n", cmd,
                     printable(ep.name).c_str(), ep.shown.c_str());
        return kExitStream;
    }
    // The name's retention, where the server keeps one (one request; its absence, or a server
    // without JetStream, shows nothing).
    const Retention r = read_retention(ep.text);
    // Stored under the endpoint's name, where stream_json looks it up by the stream's name, so
    // this has to happen before the loop. Several senders of one name all show the same retention.
    if (r.rc == 1) l.retained[ep.name] = r.state;
    for (size_t i = 0; i < l.streams.size(); ++i) {
        if (a.json) {
            std::printf("%s\n", stream_json(l, l.streams[i]).c_str());
        } else {
            // A blank line separates entries but doesn't precede the first; the JSON form has one
            // object per line instead.
            if (i) std::printf("\n");
            print_stream(l.streams[i]);
            if (r.rc == 1) std::fputs(retention_lines(r.state).c_str(), stdout);
        }
    }
    std::fflush(stdout);
    return kExitOk;
}

std::string usage() {
    // define needs somewhere to point its options; these arguments are never filled in and are
    // dropped once the text is built.
    InfoArgs a;
    return command_usage(define(a));
}

}  // namespace

// A const at namespace scope is private to its file unless an extern declaration comes first, so
// the table in commands.hpp can refer to this object only if commands.def lists its name.
const Command kInfoCommand{"info", "print the announcement of one stream", usage, run};

}  // namespace qvcli
