// Command-line arguments, defined once: each command declares its positional arguments and a
// table of options (name, value placeholder, help text, parser). The same table drives the
// parsing and the usage text, so the two cannot disagree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvcli {

// How one option's value is read. parse gets the value (empty for a flag) and returns the
// complaint, empty when well formed; check, when set, runs once every argument is read (in table
// order, so that its message comes after those of the parse) and returns its complaint likewise.
struct ValueParser {
    bool takes_value = true;
    std::function<std::string(const std::string &)> parse;
    std::function<std::string()> check;
};

struct Option {
    std::string name;         // "--count"
    std::string placeholder;  // "N" in the usage; empty for a flag
    std::string help;         // one sentence for the usage
    ValueParser parser;
};

struct Positional {
    const char *name;    // as in the usage, for "missing NAME"
    std::string *value;  // empty until given
    bool optional = false;
};

struct CommandDef {
    const char *name;         // "tap"
    std::string description;  // a paragraph; the usage wraps it
    std::vector<Positional> positionals;
    std::vector<Option> options;  // the options every command takes come after these
};

// ---- Parsers --------------------------------------------------------------------------------

enum class Sign { any, positive, non_negative };

// Numbers as SDR people type them: a decimal number ("2.4", "1e6") with at most one SI suffix
// right after it, k or K for 10^3, M for 10^6, G for 10^9 ("2.4M", "433.92M", "64k"). Powers of
// ten for sizes too, as the SDR tools count samples. False when text is not one.
bool si_number(const std::string &text, double &value);

// A duration as people type one: a positive decimal number of seconds, or one with a unit right
// after it, ms, s, m, h or d ("30s", "5m", "1.5h", "500ms"). False when text is not one.
bool duration_seconds(const std::string &text, double &seconds);

ValueParser flag(bool &target);                 // sets target; refuses "--flag=value"
ValueParser whole(uint64_t &target);            // a positive whole number, SI suffix allowed
ValueParser number(double &target, Sign sign);  // a finite number, SI suffix allowed
ValueParser duration(double &seconds);          // duration_seconds
// One of choices, checked after the other arguments, in any case ("CI16", "ci16"): target then
// holds the choice as the table spells it.
ValueParser one_of(std::string &target, std::vector<std::string> choices);
// KEY=VALUE, appended to target at each use (the option may be repeated); KEY is not empty.
ValueParser key_value(std::vector<std::pair<std::string, std::string>> &target);
// "a|b|c" of choices, the placeholder of a one_of option.
std::string alternatives(const std::vector<std::string> &choices);

// ---- Parsing --------------------------------------------------------------------------------

// What every command takes besides its own options. server and context may also stand before
// the command (qvstream -s URL tap rx1, as nats -s URL sub); given after it, they win.
struct CommonArgs {
    bool local = false;
    std::string server;   // -s/--server URL: ENDPOINT (or URL) is then a bare stream name
    std::string context;  // --context NAME: the nats context the library reads (NATS_CONTEXT)
};

// The options given before the command: -s URL, --server URL, --context NAME (either spelling
// with "=value" too). Reads them from argv[first] on and returns the index of the command, or
// -1 after a complaint on stderr. Every later parse_arguments starts from what they gave.
int read_leading_options(int argc, char **argv, int first);

// ENDPOINT built from a server and a bare name: "nats://h:4222?ca=F" and "rx1" give
// "nats://h:4222/rx1?ca=F" (a server without a scheme gets nats://; a query of the name goes
// after the server's). Empty name: the server alone. Returns the complaint, empty when fine.
std::string join_server(const std::string &server, const std::string &name, std::string &out);

struct ParseResult {
    enum Outcome { run, help, refused } outcome = run;
    std::string complaint;  // with refused
};

// Reads args against the command's table: its options and the common ones (--local, -s or
// --server, --context, -h, --help), "--opt=value" or "--opt value", and the positional arguments
// in order. Stops at the first complaint. With a server (here or before the command), the first
// positional named ENDPOINT or URL must be a bare name and becomes server/name; with a context,
// NATS_CONTEXT is set to it for the library.
//
// -s is the sample rate in a command that has a rate (its table spells "-s, --rate") and the
// server everywhere else; --server is the server everywhere, and -s before the command always.
ParseResult parse_arguments(const CommandDef &def, CommonArgs &common,
                            const std::vector<std::string> &args);

// parse_arguments on argv, with the messages: returns the exit code to end with (kExitOk after
// printing the usage for --help, kExitUsage after a complaint), or nullopt when the command
// goes on.
std::optional<int> read_arguments(const CommandDef &def, CommonArgs &common, int argc, char **argv);

// "qvstream CMD: complaint (see qvstream --help)" on stderr; returns kExitUsage.
int usage_error(const char *cmd, const std::string &complaint);

// ---- Usage ----------------------------------------------------------------------------------

// The section of the usage for one command: the synopsis, the description and the options.
std::string command_usage(const CommandDef &def);
// What COMMAND --help prints: the synopsis, the description's first sentence, the options and
// where the whole page is (qvstream help COMMAND).
std::string command_help(const CommandDef &def);
// The section for the options every command takes.
std::string common_usage();
// text wrapped at the usage's width, every line indented by indent spaces (the first one by
// first_indent), paragraphs at '\n'.
std::string wrap(const std::string &text, size_t indent, size_t first_indent);

// The whole usage, and the whole page of one command (the command's section with the
// endpoint forms, the common options and the exit codes); defined with the commands.
std::string usage_text();
std::string command_page(const char *name);

}  // namespace qvcli
