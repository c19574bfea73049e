/*
 * Turns a command line into values held by the command, and lays out usage text from the same
 * option tables. The parser factories return closures that write through references into the
 * caller's variables, so those must outlive the table. read_leading_options runs first and stores
 * a server and context in a process-wide record; parse_arguments starts from that record, hands
 * each argument to an option or a positional, runs the deferred checks and joins server and stream
 * name last. read_arguments adds the messages and exit codes. The usage functions format the
 * tables through option_rows and wrap.
 */
#include "tools/qvstream/args.hpp"

#include "tools/qvstream/common.hpp"
#include "tools/qvstream/endpoint.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qvcli {

// ---- Parsers --------------------------------------------------------------------------------

ValueParser flag(bool &target) {
    // takes_value is false, so take_option passes an empty text, ignored here, and refuses
    // --flag=value before calling the parser.
    return {false,
            [&target](const std::string &) {
                target = true;
                return std::string();
            },
            nullptr};
}

// strtod leaves end on the first character it could not use, and what remains must be nothing or a
// single suffix. 2.4M stops at M and gives 2.4 * 1e6 = 2400000; 64kk still has a k left after the
// suffix and is refused. value is written on success alone.
bool si_number(const std::string &text, double &value) {
    // strtod would skip leading white space, so " 5" has to be refused up front. A sign is let
    // through: number() decides about negative values.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char *end = nullptr;
    // strtod reports overflow through errno but does not clear it on success, so a stale ERANGE
    // would refuse a good number.
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE) return false;
    // Decimal numbers only: strtod also reads "inf", "nan" and hexadecimal, none of which is a
    // rate or a size anyone types.
    for (const char *p = text.c_str(); p < end; ++p)
        if (std::isalpha(static_cast<unsigned char>(*p)) && *p != 'e' && *p != 'E') return false;
    switch (*end) {
    case '\0': break;
    case 'k':
    case 'K': d *= 1e3, ++end; break;
    case 'M': d *= 1e6, ++end; break;
    case 'G': d *= 1e9, ++end; break;
    default: return false;
    }
    // The suffix can overflow a number that strtod could still hold, as in 1e308k, hence the
    // finite test after the multiplication.
    if (*end || !std::isfinite(d)) return false;
    value = d;
    return true;
}

// Asking for a digit or a point first rules out signs, white space, inf and nan together. What
// strtod leaves over must then be exactly a unit: 1.5h leaves h and gives 1.5 * 3600 = 5400, 500ms
// gives 0.5, and 5min matches nothing.
bool duration_seconds(const std::string &text, double &seconds) {
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return false;
    char *end = nullptr;
    errno = 0;
    const double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE) return false;
    // Hexadecimal gets past the first test, since 0x10 starts with a digit; its x is refused here,
    // while the e of an exponent stays allowed.
    for (const char *p = text.c_str(); p < end; ++p)
        if (std::isalpha(static_cast<unsigned char>(*p)) && *p != 'e' && *p != 'E') return false;
    static constexpr struct {
        const char *unit;
        double seconds;
    } kUnits[] = {{"", 1}, {"ms", 1e-3}, {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};
    for (const auto &u : kUnits) {
        // The whole rest is compared, not a prefix, so m cannot match ms and the order of the
        // table does not matter.
        if (std::strcmp(end, u.unit) != 0) continue;
        const double v = d * u.seconds;
        // Zero is no duration either, and a large number of days can leave the range of a double.
        if (!std::isfinite(v) || v <= 0) return false;
        seconds = v;
        return true;
    }
    return false;
}

// duration_seconds does not touch seconds when it fails, so a refused text leaves the default in
// place.
ValueParser duration(double &seconds) {
    return {true,
            [&seconds](const std::string &v) {
                if (duration_seconds(v, seconds)) return std::string();
                return "'" + v + "' is not a duration (30s, 5m, 1h, 1d, 500ms; plain: seconds)";
            },
            nullptr};
}

ValueParser whole(uint64_t &target) {
    return {true,
            [&target](const std::string &v) {
                const std::string complaint = "'" + v + "' is not a positive whole number";
                // strtoull accepts a leading minus and wraps the result, so -1 would read as the
                // largest 64-bit value; the first character must be a digit.
                if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0]))) return complaint;
                // Plain digits exactly (beyond a double's 53 bits too), else through the SI
                // reading ("64k", "1.5M", "1e6"), whose value must be whole.
                char *end = nullptr;
                errno = 0;
                unsigned long long n = std::strtoull(v.c_str(), &end, 10);
                if (*end) {
                    double d = 0;
                    // 1.5M stops strtoull at the point and comes back from si_number as 1500000; a
                    // plain 1.5 fails the floor test. The bound lies under 2^64, about 1.845e19,
                    // because converting a double too large for the integer type is undefined.
                    if (!si_number(v, d) || d != std::floor(d) || !(d < 1.8e19)) return complaint;
                    n = static_cast<unsigned long long>(d);
                } else if (errno == ERANGE) {
                    return complaint;
                }
                // Tested after both readings, so 0 and 0k get the same complaint.
                if (n == 0) return complaint;
                target = n;
                return std::string();
            },
            nullptr};
}

ValueParser number(double &target, Sign sign) {
    return {true,
            [&target, sign](const std::string &v) {
                double d = 0;
                const bool read = si_number(v, d);
                const bool in_range = sign == Sign::any        ? true
                                      : sign == Sign::positive ? d > 0
                                                               : d >= 0;
                // d stays 0 when the text is not a number, so read has to be tested as well:
                // otherwise a bad text would pass as 0 under any and non_negative.
                if (!read || !in_range) {
                    const char *what = sign == Sign::any        ? "a number"
                                       : sign == Sign::positive ? "a positive number"
                                                                : "a number >= 0";
                    return "'" + v + "' is not " + what;
                }
                target = d;
                return std::string();
            },
            nullptr};
}

namespace {
// "a, b or c"
std::string listing(const std::vector<std::string> &items) {
    std::string out;
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += k + 1 == items.size() ? " or " : ", ";
        out += items[k];
    }
    return out;
}
}  // namespace

// The split is at the first '=': a=b=c gives the key a with the value b=c, and a= gives an empty
// value. Keys are not compared with earlier ones, so a repeated key becomes a second pair.
ValueParser key_value(std::vector<std::pair<std::string, std::string>> &target) {
    return {true, [&target](const std::string &v) -> std::string {
                const size_t eq = v.find('=');
                if (eq == std::string::npos || eq == 0)
                    return "expected KEY=VALUE, got '" + v + "'";
                target.emplace_back(v.substr(0, eq), v.substr(eq + 1));
                return {};
            }};
}

// parse just stores the text, and the check compares it once the whole line is read. The check
// runs whether or not the option was given, so target's starting value has to be one of the
// choices too. The check's closure owns the list of choices.
ValueParser one_of(std::string &target, std::vector<std::string> choices) {
    return {true,
            [&target](const std::string &v) {
                target = v;
                return std::string();
            },
            [&target, choices = std::move(choices)] {
                for (const std::string &c : choices) {
                    // The loop below indexes target by the choice's length, so the sizes must
                    // agree first.
                    if (c.size() != target.size()) continue;
                    bool same = true;
                    for (size_t k = 0; k < c.size() && same; ++k)
                        same = std::tolower(static_cast<unsigned char>(c[k])) ==
                               std::tolower(static_cast<unsigned char>(target[k]));
                    if (same) {
                        // The table's spelling replaces the typed one, ci16 becoming CI16, so code
                        // that uses target can compare exactly.
                        target = c;
                        return std::string();
                    }
                }
                return "'" + target + "' is not one of " + listing(choices);
            }};
}

std::string alternatives(const std::vector<std::string> &choices) {
    std::string out;
    for (const std::string &c : choices) out += (out.empty() ? "" : "|") + c;
    return out;
}

// ---- Parsing --------------------------------------------------------------------------------

namespace {

// What the options before the command gave (read_leading_options).
CommonArgs &leading() {
    // One record for the process, written by read_leading_options and read by parse_arguments.
    static CommonArgs given;
    return given;
}

// The text of -s/--server and --context, one for both places they may stand.
const char *const kServerHelp =
    "the server: ENDPOINT is then the bare stream name (qvstream tap -s nats://h:4222 rx1). "
    "Before the command -s is always the server; after it, -s is the sample rate in the "
    "commands that take one.";
const char *const kContextHelp = "the nats context to take the server, credentials and TLS from "
                                 "(~/.config/nats/context/NAME.json; sets NATS_CONTEXT).";

// def spells -s itself (for its sample rate).
bool takes_short_s(const CommandDef *def);

// The returned parsers write into args and help by reference, so both must outlive the table. def
// decides whether the server option also answers to -s; null stands for no particular command and
// keeps the short form.
std::vector<Option> common_options(CommonArgs &args, bool &help, const CommandDef *def) {
    return {
        {"--local", "",
         "when nothing listens at the endpoint's port on 127.0.0.1 or localhost, start a "
         "nats-server there (JetStream on, temporary store; binary from $QV_NATS_SERVER, PATH or "
         "/usr/sbin) "
         "for the duration of the command.",
         flag(args.local)},
        {takes_short_s(def) ? "--server" : "-s, --server",
         "URL",
         kServerHelp,
         {true,
          [&args](const std::string &v) {
              args.server = v;
              return std::string();
          },
          nullptr}},
        {"--context",
         "NAME",
         kContextHelp,
         {true,
          [&args](const std::string &v) {
              args.context = v;
              return v.empty() ? std::string("a context needs a name") : std::string();
          },
          nullptr}},
        {"-h, --help", "",
         "print the command's options and exit (qvstream help COMMAND: its "
         "whole page).",
         flag(help)},
    };
}

// Whether arg is one of the option's spellings ("-h, --help" has two).
bool spelled(const Option &o, std::string_view arg) {
    // Walks the name piece by piece: for "-h, --help" it compares -h, cuts it off with the
    // separator, then compares --help. A piece must match whole, so abbreviations are not
    // accepted.
    std::string_view names = o.name;
    while (!names.empty()) {
        const size_t comma = names.find(", ");
        if (names.substr(0, comma) == arg) return true;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 2);
    }
    return false;
}

// Looks at the command's own table alone, because common_options needs the answer while it builds
// the common one.
bool takes_short_s(const CommandDef *def) {
    if (!def) return false;
    for (const Option &o : def->options)
        if (spelled(o, "-s")) return true;
    return false;
}

// Where a server applies: the first positional that is an endpoint.
const Positional *endpoint_positional(const CommandDef &def) {
    // The choice goes by the name shown in the usage, so renaming a command's ENDPOINT would cut
    // it off from -s/--server. The result points into def and is valid as long as def is.
    for (const Positional &p : def.positionals)
        if (std::string_view(p.name) == "ENDPOINT" || std::string_view(p.name) == "URL") return &p;
    return nullptr;
}

// After the parse: the server and context applied, the optional URL filled in.
std::string apply_server(const CommandDef &def, const CommonArgs &common) {
    // The last argument makes the option win over a NATS_CONTEXT inherited from the shell.
    if (!common.context.empty()) setenv("NATS_CONTEXT", common.context.c_str(), 1);
    const Positional *p = endpoint_positional(def);
    if (!p) return {};
    if (common.server.empty()) {
        // A URL left out (ls): the server of NATS_URL, else the nats tools' default.
        if (p->value->empty()) {
            // An empty value can only belong to an optional positional here, since parse_arguments
            // has already refused a missing required one. A NATS_URL set to nothing counts as
            // unset.
            const char *env = std::getenv("NATS_URL");
            *p->value = env && *env ? env : "nats://127.0.0.1:4222";
        }
        return {};
    }
    if (p->value->find("://") != std::string::npos)
        return std::string("with -s/--server, ") + p->name +
               " is the bare stream name (rx1), not a URL";
    // Built in a separate string, so that a complaint leaves the positional as typed.
    std::string joined;
    std::string complaint = join_server(common.server, *p->value, joined);
    if (!complaint.empty()) return complaint;
    *p->value = joined;
    return {};
}

// Consumes the option at args[i] (whose name is opt, inline its "=value" part, if any).
std::string take_option(const Option &o, const std::string &opt,
                        const std::optional<std::string> &inline_value,
                        const std::vector<std::string> &args, size_t &i) {
    // i already stands past the option itself; it is advanced once more when the value is a
    // separate argument, and the caller's loop goes on from there.
    std::string value;
    if (!o.parser.takes_value) {
        if (inline_value) return "option " + opt + " does not take a value";
    } else if (inline_value) {
        value = *inline_value;
    } else if (i < args.size()) {
        // The next argument is taken whatever it looks like, so a negative number such as -5 can
        // be a value.
        value = args[i++];
    } else {
        return "option " + opt + " needs a value";
    }
    std::string complaint = o.parser.parse(value);
    if (complaint.empty()) return complaint;
    // The one place the SDR tools and the nats tool disagree: say which this is.
    if (opt == "-s" && value.find("://") != std::string::npos)
        complaint += "; -s after this command is the sample rate: give the server as --server "
                     "URL, or as -s URL before the command";
    return "option " + opt + ": " + complaint;
}

}  // namespace

ParseResult parse_arguments(const CommandDef &def, CommonArgs &common,
                            const std::vector<std::string> &args) {
    bool help = false;
    // What stood before the command acts as a default: it is copied in ahead of the loop, so the
    // same option after the command overwrites it.
    if (common.server.empty()) common.server = leading().server;
    if (common.context.empty()) common.context = leading().context;
    const std::vector<Option> commons = common_options(common, help, &def);
    auto refuse = [](std::string complaint) {
        return ParseResult{ParseResult::refused, std::move(complaint)};
    };
    for (size_t i = 0; i < args.size();) {
        std::string opt = args[i++];
        std::optional<std::string> inline_value;
        // --rate=2.4M becomes --rate with the inline value 2.4M. Short options are not split at
        // '=', and a bare -- stays whole.
        if (opt.size() > 2 && opt.compare(0, 2, "--") == 0) {
            const size_t eq = opt.find('=');
            if (eq != std::string::npos) {
                inline_value = opt.substr(eq + 1);
                opt.resize(eq);
            }
        }
        // The command's table is searched before the common one and the first match is kept, so a
        // command's own spelling wins over a common one.
        const Option *o = nullptr;
        for (const auto *table : {&def.options, &commons})
            for (const Option &candidate : *table)
                if (!o && spelled(candidate, opt)) o = &candidate;
        if (o) {
            std::string complaint = take_option(*o, opt, inline_value, args, i);
            if (!complaint.empty()) return refuse(std::move(complaint));
            // Help ends the parse before the positionals are counted, so --help works without an
            // ENDPOINT. A bad argument standing before it is still refused first.
            if (help) return ParseResult{ParseResult::help, {}};
            continue;
        }
        // A lone - is one character long and goes on as a positional.
        if (opt.size() > 1 && opt[0] == '-') return refuse("unknown option " + opt);
        bool placed = false;
        // An empty string marks a free slot, so the strings behind the positionals must be empty
        // when the parse starts.
        for (const Positional &p : def.positionals) {
            if (p.value->empty()) {
                *p.value = opt;
                placed = true;
                break;
            }
        }
        if (!placed) return refuse("unexpected argument '" + opt + "'");
    }
    for (const Positional &p : def.positionals)
        if (p.value->empty() && !p.optional) return refuse(std::string("missing ") + p.name);
    // The common options carry no check, so the command's own table is enough.
    for (const Option &o : def.options) {
        if (!o.parser.check) continue;
        std::string complaint = o.parser.check();
        if (!complaint.empty()) return refuse(o.name + ": " + complaint);
    }
    // Comes last because it changes the environment and rewrites the endpoint: by now the
    // arguments and the checks have passed.
    if (std::string complaint = apply_server(def, common); !complaint.empty())
        return refuse(std::move(complaint));
    return {};
}

std::string join_server(const std::string &server, const std::string &name, std::string &out) {
    std::string base = server.find("://") == std::string::npos ? "nats://" + server : server;
    std::string query;
    // The query is cut off first: a file path in it, as in ?ca=/etc/ca.pem, has slashes that the
    // search below would take for the start of a stream name.
    if (const size_t q = base.find('?'); q != std::string::npos) {
        query = base.substr(q);
        base.resize(q);
    }
    // The search starts behind the scheme, whose own slashes would otherwise be found.
    const size_t authority = base.find("://") + 3;
    if (const size_t slash = base.find('/', authority); slash != std::string::npos) {
        // A trailing slash alone is accepted and dropped; text behind it would be a second stream
        // name.
        if (slash + 1 < base.size())
            return "-s/--server takes a server (nats://host:port), not a stream";
        base.resize(slash);
    }
    if (authority == base.size()) return "-s/--server needs a host";
    std::string bare = name, name_query;
    if (const size_t q = bare.find('?'); q != std::string::npos) {
        name_query = bare.substr(q + 1);
        bare.resize(q);
    }
    out = bare.empty() ? base : base + "/" + bare;
    // The name's query lost its ? above, so it follows the server's query with &, or gets a new ?
    // when there is none.
    if (!name_query.empty()) query += (query.empty() ? "?" : "&") + name_query;
    out += query;
    return {};
}

// Stops at the first argument that is not one of its options and returns that index, which is argc
// when nothing follows. A repeated option overwrites the earlier one.
int read_leading_options(int argc, char **argv, int first) {
    int i = first;
    while (i < argc) {
        std::string opt = argv[i];
        std::optional<std::string> value;
        if (opt.compare(0, 2, "--") == 0) {
            if (const size_t eq = opt.find('='); eq != std::string::npos) {
                value = opt.substr(eq + 1);
                opt.resize(eq);
            }
        }
        std::string *target = opt == "-s" || opt == "--server" ? &leading().server
                              : opt == "--context"             ? &leading().context
                                                               : nullptr;
        if (!target) break;
        if (!value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qvstream: option %s needs a value (see qvstream --help)\n",
                             opt.c_str());
                return -1;
            }
            // Moves i onto the value, so that argv[i] below is the argument holding the text in
            // both spellings: --server=URL itself, or the URL after -s.
            value = argv[++i];
        }
        *target = *value;
        // Its copy kept, the password or token leaves the command line as the command's own do.
        hide_endpoint_secrets(argv[i]);
        ++i;
    }
    return i;
}

int usage_error(const char *cmd, const std::string &complaint) {
    std::fprintf(stderr, "qvstream %s: %s (see qvstream %s --help)\n", cmd, complaint.c_str(), cmd);
    return kExitUsage;
}

// argv must start behind the command's name, since each element is parsed as an argument. The
// parse gets string copies, so overwriting argv afterwards does not change the values read.
std::optional<int> read_arguments(const CommandDef &def, CommonArgs &common, int argc,
                                  char **argv) {
    const ParseResult r = parse_arguments(def, common, std::vector<std::string>(argv, argv + argc));
    // The command works on its copies from here: the secrets of the endpoints given leave the
    // process's command line, which every local user can read (ps, /proc/PID/cmdline).
    for (int i = 0; i < argc; ++i) hide_endpoint_secrets(argv[i]);
    switch (r.outcome) {
    case ParseResult::run: return std::nullopt;
    case ParseResult::help: std::fputs(command_help(def).c_str(), stdout); return kExitOk;
    case ParseResult::refused: return usage_error(def.name, r.complaint);
    }
    // The cases above cover the enumeration and each returns; this gives the function a value on
    // the path the compiler still sees.
    return kExitUsage;
}

// ---- Usage ----------------------------------------------------------------------------------

namespace {

constexpr size_t kWidth = 96;           // the usage's lines end before this column
constexpr size_t kHelpColumn = 26;      // where an option's help starts
constexpr char kKeepTogether = '\x01';  // a space wrap() does not break at

// command_usage passes kKeepTogether as the space, which keeps an option and its placeholder on
// one line.
std::string spell(const Option &o, char space = ' ') {
    return o.placeholder.empty() ? o.name : o.name + space + o.placeholder;
}

// The options' rows: the spelling, then the help from kHelpColumn on (on a line of its own
// when the spelling reaches that far).
std::string option_rows(const std::vector<Option> &options) {
    std::string out;
    for (const Option &o : options) {
        std::string left = "    " + spell(o);
        // At least two columns stay free before the help, so a row's left part may be up to 24
        // characters long, its indent included.
        if (left.size() + 2 > kHelpColumn) {
            out += left + "\n";
            left.clear();
        }
        // wrap starts the first line with 26 spaces, and the spelling overwrites the front ones: "
        // --context NAME" covers 18 and leaves 8. After a long spelling left is empty and nothing
        // is replaced.
        std::string rows = wrap(o.help, kHelpColumn, kHelpColumn);
        out += rows.replace(0, left.size(), left);
    }
    return out;
}

}  // namespace

// The outer loop takes one paragraph at a time, the inner one fills lines with as many words as
// fit. Runs of spaces shrink to one. The result ends with a newline, and an empty paragraph or an
// empty text gives a blank line.
std::string wrap(const std::string &text, size_t indent, size_t first_indent) {
    std::string out;
    size_t lead = first_indent;
    size_t pos = 0;
    while (true) {
        const size_t nl = text.find('\n', pos);
        const std::string_view para(text.data() + pos,
                                    (nl == std::string::npos ? text.size() : nl) - pos);
        std::string line;
        size_t start = 0;
        while (start < para.size()) {
            size_t end = para.find(' ', start);
            if (end == std::string_view::npos) end = para.size();
            const std::string_view word = para.substr(start, end - start);
            start = end + 1;
            if (word.empty()) continue;
            // With an indent of 26 and 60 characters on the line, a word of 9 still fits (26 + 60
            // + 1 + 9 = 96) and one of 10 moves down. A word too long for any line gets its own
            // and is not split.
            if (!line.empty() && lead + line.size() + 1 + word.size() > kWidth) {
                out += std::string(lead, ' ') + line + "\n";
                line.clear();
                lead = indent;
            }
            if (!line.empty()) line += ' ';
            line += word;
        }
        out += line.empty() ? "\n" : std::string(lead, ' ') + line + "\n";
        // first_indent holds for the first line alone, so a second paragraph starts at indent even
        // when the first one fitted on a single line.
        lead = indent;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // The marks turn into spaces once the line breaks are settled; earlier, the search for spaces
    // would split there.
    for (char &c : out)
        if (c == kKeepTogether) c = ' ';
    return out;
}

std::string command_usage(const CommandDef &def) {
    std::string synopsis = std::string("qvstream ") + def.name;
    for (const Positional &p : def.positionals)
        synopsis += p.optional ? std::string(" [") + p.name + "]" : std::string(" ") + p.name;
    for (const Option &o : def.options) synopsis += " [" + spell(o, kKeepTogether) + "]";
    synopsis += " [--local]";
    // Continuation lines start under the first argument: for tap that is 9 + 3 + 1 = 13 columns.
    const size_t hang = std::string("qvstream ").size() + std::string(def.name).size() + 1;
    return wrap(synopsis, hang, 0) + wrap(def.description, 4, 4) + option_rows(def.options);
}

// args and help exist for the parsers to refer to; nothing is parsed, and option_rows reads just
// the spellings and help texts.
std::string common_usage() {
    CommonArgs args;
    bool help = false;
    return "Options of every command:\n" + option_rows(common_options(args, help, nullptr));
}

std::string command_help(const CommandDef &def) {
    std::string synopsis = std::string("usage: qvstream ") + def.name;
    for (const Positional &p : def.positionals)
        synopsis += p.optional ? std::string(" [") + p.name + "]" : std::string(" ") + p.name;
    synopsis += " [OPTIONS]";
    // The first sentence, up to the first ". ".
    std::string first = def.description;
    const size_t stop = first.find(". ");
    // The cut drops the full stop, so it is put back. Without a ". " the whole description is
    // shown, and an abbreviation followed by a space would end the sentence early.
    if (stop != std::string::npos) first = first.substr(0, stop) + ".";
    CommonArgs args;
    bool help = false;
    // def is passed on so that -s stands beside --server only when the command has not taken it
    // for itself.
    return synopsis + "\n" + wrap(first, 4, 4) + "Options:\n" + option_rows(def.options) +
           option_rows(common_options(args, help, &def)) + "The whole page: qvstream help " +
           def.name + "\n";
}

}  // namespace qvcli
