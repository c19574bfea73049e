// qvstream retain: makes, updates, shows or ends the retention of a stream on its server.
#include <qv/qvstream.h>

#include "tools/qvstream/args.hpp"
#include "tools/qvstream/commands.hpp"
#include "tools/qvstream/common.hpp"
#include "tools/qvstream/directory.hpp"
#include "tools/qvstream/endpoint.hpp"
#include "tools/qvstream/retention.hpp"
#include "tools/qvstream/session.hpp"

#include <climits>
#include <cstdio>

namespace qvcli {

namespace {

struct RetainArgs {
    std::string endpoint;
    double max_age = 0;  // 0: not given
    // 0 stands for not given, which means no bound in bytes.
    uint64_t max_bytes = 0;
    uint64_t replicas = 1;
    std::string storage = "file";
    bool remove = false;
    bool json = false;
    CommonArgs common;
};

CommandDef define(RetainArgs &a) {
    return {
        "retain",
        "Keep the last part of the stream ENDPOINT names on its server: with --max-age, "
        "make (or update) the JetStream stream QV_RETAIN_NAME that captures the stream's "
        "subjects iq.NAME.*, bounded by age and by bytes, the oldest frames going first; "
        "with --remove, end it and drop what it holds; with neither, show what is kept "
        "(window, bytes held, oldest). Publishers change nothing. The server needs "
        "JetStream. A stream of that name made by someone else is used as it is when it "
        "captures the stream, and refused with the reason when it does not. Exit code 4 "
        "when the server refuses.",
        {{"ENDPOINT", &a.endpoint}},
        {
            {"--max-age", "D", "keep this long: 30s, 5m, 1h, 1d (a plain number is seconds).",
             duration(a.max_age)},
            {"--max-bytes", "N", "keep at most N bytes (4G, 500M; default: no bound).",
             whole(a.max_bytes)},
            {"--replicas", "N", "copies on a cluster, 1 to 5 (default 1).", whole(a.replicas)},
            {"--storage", alternatives({"file", "memory"}),
             "where the server keeps it (default file).", one_of(a.storage, {"file", "memory"})},
            {"--remove", "", "end the retention.", flag(a.remove)},
            {"--json", "", "the state as one line of JSON.", flag(a.json)},
        }};
}

// Returns the message for the first rule broken, or an empty string when the options fit together.
std::string check(const RetainArgs &a) {
    if (a.remove && a.max_age > 0) return "--remove and --max-age exclude each other";
    // An option counts as given when it differs from its default: --replicas 3 alone is refused,
    // while --replicas 1 alone passes and the state is shown. --remove together with --max-bytes
    // ends up here too.
    if (a.max_age <= 0 && (a.max_bytes || a.replicas != 1 || a.storage != "file"))
        return "--max-bytes, --replicas and --storage need --max-age";
    // The upper bound also lets run narrow the number to int without loss.
    if (a.replicas > 5) return "--replicas must be 1 to 5";
    // The option is read as unsigned 64-bit, but values above the largest signed one,
    // 9223372036854775807, are refused.
    if (a.max_bytes > static_cast<uint64_t>(LLONG_MAX)) return "--max-bytes is too large";
    return "";
}

// The exit code of a failed call, after its message: a connection that could not be made is
// told as for any command; everything else (no JetStream, a refusal) is the server's answer.
int failed(const char *cmd, const Endpoint &ep, int rc, const std::string &why) {
    // QV_ERR_INIT alone does not tell the two cases apart, so the text decides: a message that
    // contains JetStream is printed as it stands and gives kExitStream. A change to that wording
    // in the library would change the exit path here.
    if (rc == QV_ERR_INIT && why.find("JetStream") == std::string::npos)
        return report_create_failure(cmd, ep, "connection");
    std::fprintf(stderr, "qvstream %s: %s\n", cmd, why.c_str());
    return kExitStream;
}

// Prints the state; exit code.
int show(const char *cmd, const Endpoint &ep, bool json) {
    // A negative rc is a failure, 0 means nothing is retained, and a positive one comes with a
    // state to print.
    const Retention r = read_retention(ep.text);
    if (r.rc < 0) return failed(cmd, ep, r.rc, r.why);
    // Tested before rc == 0, so that a script gets its line of JSON for a stream that is not
    // retained as well.
    if (json)
        std::printf("%s\n", retention_json(r).c_str());
    else if (r.rc == 0)
        std::printf("%s is not retained on %s\n", printable(ep.name).c_str(), ep.shown.c_str());
    else
        std::fputs(retention_lines(r.state).c_str(), stdout);
    std::fflush(stdout);
    return kExitOk;
}

int run(int argc, char **argv) {
    const char *cmd = "retain";
    RetainArgs a;
    if (auto rc = read_arguments(define(a), a.common, argc, argv)) return *rc;
    // Options that contradict each other are refused before the endpoint is read or a connection
    // made.
    if (const std::string why = check(a); !why.empty()) return usage_error(cmd, why);
    Endpoint ep;
    if (!read_endpoint(cmd, a.endpoint, ep)) return kExitUsage;
    // A bare name takes its server as every command does; a server alone names no stream.
    if (a.endpoint.find("://") != std::string::npos && !names_a_stream(a.endpoint))
        return usage_error(cmd, "ENDPOINT must name a stream (nats://host[:port]/NAME)");
    CommandSession session;
    if (int rc = session.begin(cmd, ep, a.common.local); rc != kExitOk) return rc;
    // Stays QV_OK when neither --remove nor --max-age is given, so control falls through to show.
    int rc = QV_OK;
    // check has ruled out both options at once, so the order of the branches does not matter.
    if (a.remove) {
        rc = qv_retain_remove(ep.text.c_str());
    } else if (a.max_age > 0) {
        // The casts lose nothing, as check has bounded the replicas, and storage can only be one
        // of the two words the option accepts.
        const qv_retain_config cfg{sizeof cfg, a.max_age, a.max_bytes, static_cast<int>(a.replicas),
                                   a.storage == "memory" ? QV_RETAIN_MEMORY : QV_RETAIN_FILE};
        rc = qv_retain_set(ep.text.c_str(), &cfg);
    }
    // The library's error text is fetched right after the call that failed, before another call
    // could replace it.
    if (rc != QV_OK) return failed(cmd, ep, rc, qv_last_error());
    // With --json the removal goes on to show instead, which asks the server again and prints the
    // state after the removal.
    if (a.remove && !a.json) {
        std::printf("retention of %s ended\n", printable(ep.name).c_str());
        std::fflush(stdout);
        return kExitOk;
    }
    // After --max-age this reads the retention back, so the output is what the server holds and
    // not a repeat of the options.
    return show(cmd, ep, a.json);
}

std::string usage() {
    // Serves just to give define its fields and defaults for the help text.
    RetainArgs a;
    return command_usage(define(a));
}

}  // namespace

const Command kRetainCommand{"retain", "keep the last part of a stream on the server", usage, run};

}  // namespace qvcli
