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
};

struct CommandDef {
    const char *name;         // "tap"
    std::string description;  // a paragraph; the usage wraps it
    std::vector<Positional> positionals;
    std::vector<Option> options;  // the options every command takes come after these
};

// ---- Parsers --------------------------------------------------------------------------------

enum class Sign { any, positive, non_negative };

ValueParser flag(bool &target);                 // sets target; refuses "--flag=value"
ValueParser whole(uint64_t &target);            // a positive whole number
ValueParser number(double &target, Sign sign);  // a finite number
// One of choices, checked after the other arguments.
ValueParser one_of(std::string &target, std::vector<std::string> choices);
// KEY=VALUE, appended to target at each use (the option may be repeated); KEY is not empty.
ValueParser key_value(std::vector<std::pair<std::string, std::string>> &target);
// "a|b|c" of choices, the placeholder of a one_of option.
std::string alternatives(const std::vector<std::string> &choices);

// ---- Parsing --------------------------------------------------------------------------------

// What every command takes besides its own options.
struct CommonArgs {
    bool local = false;
};

struct ParseResult {
    enum Outcome { run, help, refused } outcome = run;
    std::string complaint;  // with refused
};

// Reads args against the command's table: its options and the common ones (--local, -h,
// --help), "--opt=value" or "--opt value", and the positional arguments in order. Stops at the
// first complaint.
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
// The section for the options every command takes.
std::string common_usage();
// text wrapped at the usage's width, every line indented by indent spaces (the first one by
// first_indent), paragraphs at '\n'.
std::string wrap(const std::string &text, size_t indent, size_t first_indent);

// The whole usage (defined with the commands).
std::string usage_text();

}  // namespace qvcli
