#include "tools/qvstream/args.hpp"

#include "tools/qvstream/common.hpp"
#include "tools/qvstream/endpoint.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qvcli {

// ---- Parsers --------------------------------------------------------------------------------

ValueParser flag(bool &target) {
    return {false,
            [&target](const std::string &) {
                target = true;
                return std::string();
            },
            nullptr};
}

ValueParser whole(uint64_t &target) {
    return {true,
            [&target](const std::string &v) {
                char *end = nullptr;
                errno = 0;
                unsigned long long n = std::strtoull(v.c_str(), &end, 10);
                if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end ||
                    errno == ERANGE || n == 0)
                    return "'" + v + "' is not a positive whole number";
                target = n;
                return std::string();
            },
            nullptr};
}

ValueParser number(double &target, Sign sign) {
    return {true,
            [&target, sign](const std::string &v) {
                char *end = nullptr;
                errno = 0;
                double d = std::strtod(v.c_str(), &end);
                const bool in_range = sign == Sign::any        ? true
                                      : sign == Sign::positive ? d > 0
                                                               : d >= 0;
                if (v.empty() || *end || errno == ERANGE || !std::isfinite(d) || !in_range) {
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

ValueParser key_value(std::vector<std::pair<std::string, std::string>> &target) {
    return {true, [&target](const std::string &v) -> std::string {
                const size_t eq = v.find('=');
                if (eq == std::string::npos || eq == 0)
                    return "expected KEY=VALUE, got '" + v + "'";
                target.emplace_back(v.substr(0, eq), v.substr(eq + 1));
                return {};
            }};
}

ValueParser one_of(std::string &target, std::vector<std::string> choices) {
    return {true,
            [&target](const std::string &v) {
                target = v;
                return std::string();
            },
            [&target, choices = std::move(choices)] {
                for (const std::string &c : choices)
                    if (target == c) return std::string();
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

std::vector<Option> common_options(CommonArgs &args, bool &help) {
    return {
        {"--local", "",
         "when nothing listens at the endpoint's port on 127.0.0.1 or localhost, start a "
         "nats-server there (JetStream on, temporary store; binary from $QV_NATS_SERVER, PATH or "
         "/usr/sbin) "
         "for the duration of the command.",
         flag(args.local)},
        {"-h, --help", "", "print this text and exit.", flag(help)},
    };
}

// Whether arg is one of the option's spellings ("-h, --help" has two).
bool spelled(const Option &o, std::string_view arg) {
    std::string_view names = o.name;
    while (!names.empty()) {
        const size_t comma = names.find(", ");
        if (names.substr(0, comma) == arg) return true;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 2);
    }
    return false;
}

// Consumes the option at args[i] (whose name is opt, inline its "=value" part, if any).
std::string take_option(const Option &o, const std::string &opt,
                        const std::optional<std::string> &inline_value,
                        const std::vector<std::string> &args, size_t &i) {
    std::string value;
    if (!o.parser.takes_value) {
        if (inline_value) return "option " + opt + " does not take a value";
    } else if (inline_value) {
        value = *inline_value;
    } else if (i < args.size()) {
        value = args[i++];
    } else {
        return "option " + opt + " needs a value";
    }
    std::string complaint = o.parser.parse(value);
    return complaint.empty() ? complaint : "option " + opt + ": " + complaint;
}

}  // namespace

ParseResult parse_arguments(const CommandDef &def, CommonArgs &common,
                            const std::vector<std::string> &args) {
    bool help = false;
    const std::vector<Option> commons = common_options(common, help);
    auto refuse = [](std::string complaint) {
        return ParseResult{ParseResult::refused, std::move(complaint)};
    };
    for (size_t i = 0; i < args.size();) {
        std::string opt = args[i++];
        std::optional<std::string> inline_value;
        if (opt.size() > 2 && opt.compare(0, 2, "--") == 0) {
            const size_t eq = opt.find('=');
            if (eq != std::string::npos) {
                inline_value = opt.substr(eq + 1);
                opt.resize(eq);
            }
        }
        const Option *o = nullptr;
        for (const auto *table : {&def.options, &commons})
            for (const Option &candidate : *table)
                if (!o && spelled(candidate, opt)) o = &candidate;
        if (o) {
            std::string complaint = take_option(*o, opt, inline_value, args, i);
            if (!complaint.empty()) return refuse(std::move(complaint));
            if (help) return ParseResult{ParseResult::help, {}};
            continue;
        }
        if (opt.size() > 1 && opt[0] == '-') return refuse("unknown option " + opt);
        bool placed = false;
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
        if (p.value->empty()) return refuse(std::string("missing ") + p.name);
    for (const Option &o : def.options) {
        if (!o.parser.check) continue;
        std::string complaint = o.parser.check();
        if (!complaint.empty()) return refuse(o.name + ": " + complaint);
    }
    return {};
}

int usage_error(const char *cmd, const std::string &complaint) {
    std::fprintf(stderr, "qvstream %s: %s (see qvstream --help)\n", cmd, complaint.c_str());
    return kExitUsage;
}

std::optional<int> read_arguments(const CommandDef &def, CommonArgs &common, int argc,
                                  char **argv) {
    const ParseResult r = parse_arguments(def, common, std::vector<std::string>(argv, argv + argc));
    // The command works on its copies from here: the secrets of the endpoints given leave the
    // process's command line, which every local user can read (ps, /proc/PID/cmdline).
    for (int i = 0; i < argc; ++i) hide_endpoint_secrets(argv[i]);
    switch (r.outcome) {
    case ParseResult::run: return std::nullopt;
    case ParseResult::help: std::fputs(usage_text().c_str(), stdout); return kExitOk;
    case ParseResult::refused: return usage_error(def.name, r.complaint);
    }
    return kExitUsage;
}

// ---- Usage ----------------------------------------------------------------------------------

namespace {

constexpr size_t kWidth = 96;           // the usage's lines end before this column
constexpr size_t kHelpColumn = 26;      // where an option's help starts
constexpr char kKeepTogether = '\x01';  // a space wrap() does not break at

std::string spell(const Option &o, char space = ' ') {
    return o.placeholder.empty() ? o.name : o.name + space + o.placeholder;
}

// The options' rows: the spelling, then the help from kHelpColumn on (on a line of its own
// when the spelling reaches that far).
std::string option_rows(const std::vector<Option> &options) {
    std::string out;
    for (const Option &o : options) {
        std::string left = "    " + spell(o);
        if (left.size() + 2 > kHelpColumn) {
            out += left + "\n";
            left.clear();
        }
        std::string rows = wrap(o.help, kHelpColumn, kHelpColumn);
        out += rows.replace(0, left.size(), left);
    }
    return out;
}

}  // namespace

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
            if (!line.empty() && lead + line.size() + 1 + word.size() > kWidth) {
                out += std::string(lead, ' ') + line + "\n";
                line.clear();
                lead = indent;
            }
            if (!line.empty()) line += ' ';
            line += word;
        }
        out += line.empty() ? "\n" : std::string(lead, ' ') + line + "\n";
        lead = indent;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    for (char &c : out)
        if (c == kKeepTogether) c = ' ';
    return out;
}

std::string command_usage(const CommandDef &def) {
    std::string synopsis = std::string("qvstream ") + def.name;
    for (const Positional &p : def.positionals) synopsis += std::string(" ") + p.name;
    for (const Option &o : def.options) synopsis += " [" + spell(o, kKeepTogether) + "]";
    synopsis += " [--local]";
    const size_t hang = std::string("qvstream ").size() + std::string(def.name).size() + 1;
    return wrap(synopsis, hang, 0) + wrap(def.description, 4, 4) + option_rows(def.options);
}

std::string common_usage() {
    CommonArgs args;
    bool help = false;
    return "Options of every command:\n" + option_rows(common_options(args, help));
}

}  // namespace qvcli
