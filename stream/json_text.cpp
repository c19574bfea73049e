/*
 * Builds JSON text in a caller's fixed buffer and parses JSON text back into a tree of Value
 * nodes. On the writing side, strings, numbers and keys reach the buffer through Writer::raw,
 * which keeps the bound and the failed state. On the reading side, parse() clears the result and
 * runs one Parser, whose recursive methods share a single cursor and stop at the first refusal.
 * Numbers stay as text in the tree until as_double, as_u64 or as_i64 converts them. The parser and
 * text_ok share utf8_at and control(), so both judge characters by the same rules.
 */
#include "stream/json_text.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

namespace qv::json {

namespace {

// Length of the UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t utf8_at(std::string_view s, size_t i, uint32_t *cp) noexcept {
    // The caller guarantees i < s.size(): the lead byte is read without a check.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t n;
    uint32_t c, min;
    // The lead byte gives the length n, its own payload bits, and min, the smallest code point
    // that needs n bytes. A stray continuation byte such as 0x80 matches no pattern and gives 0.
    if ((b0 & 0xe0) == 0xc0) {
        n = 2, c = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        n = 3, c = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        // Six more bits per continuation byte: 0xC3 0xA9 starts with c = 3 and ends with (3 << 6)
        // | 0x29 = 0xE9.
        c = (c << 6) | (b & 0x3f);
    }
    // Well-formed bits can still spell a forbidden value: 0xC0 0x80 decodes to 0, below its min of
    // 0x80 (an overlong form), and four bytes can reach past U+10FFFF.
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    *cp = c;
    return n;
}

// C0, DEL and the C1 controls (U+0080 to U+009F): a terminal takes U+009B for CSI as it takes
// ESC [, so a C1 control is as dangerous in a printed name as an escape sequence.
bool control(uint32_t cp, bool allow_tab) noexcept {
    if (cp == '\t') return !allow_tab;
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

// Closed ranges of code points, ascending: Unicode 15's Cf, and Zs (less U+0020), Zl, Zp.
struct Range {
    uint32_t lo, hi;
};
// Keep the ranges sorted and disjoint: invisible() stops at the first one that starts above its
// code point, so an entry out of order could be missed.
constexpr Range kInvisible[] = {
    {0x00a0, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},
    {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},
    {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},   {0xfeff, 0xfeff},
    {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
    {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
};

// Writes \uXXXX for a code point, as a surrogate pair above U+FFFF.
void u_escape(uint32_t cp, char (&out)[16]) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    auto put = [&](size_t at, uint32_t unit) {
        out[at] = '\\', out[at + 1] = 'u';
        // Four hex digits, highest first, with shifts of 12, 8, 4 and 0.
        for (uint32_t k = 0; k < 4; ++k) out[at + 2 + k] = hex[(unit >> (12 - 4 * k)) & 15];
    };
    if (cp < 0x10000) {
        put(0, cp);
        out[6] = '\0';
        return;
    }
    cp -= 0x10000;
    put(0, 0xd800 | (cp >> 10));
    put(6, 0xdc00 | (cp & 0x3ff));
    out[12] = '\0';
}

// Checks nothing itself: escape() has already joined surrogate pairs and refused lone ones, so the
// bytes appended are valid UTF-8.
void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Good for one document, since the cursor and the value count are not reset. Each method returns
// false as soon as a nested one does, so what_ and i_ still describe the first refusal when
// document() reports them. The text is only viewed and must outlive the parser.
class Parser {
public:
    Parser(std::string_view s, const Limits &limits) : s_(s), limits_(limits) {}

    bool document(Value *out, ParseError *error) {
        ws();
        bool ok = value(out, 0);
        if (ok) {
            ws();
            if (i_ != s_.size()) ok = fail("trailing characters");
        }
        // what_ points to a string literal, so the reason stays valid after the parser is gone. On
        // success the caller's error is left untouched.
        if (!ok && error) *error = ParseError{what_, i_};
        return ok;
    }

private:
    // Every refusal goes through here, so the reader can say why and where it stopped.
    bool fail(const char *what) noexcept {
        what_ = what;
        return false;
    }
    void ws() noexcept {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool literal(std::string_view w) noexcept {
        // substr clips at the end of the text, so a cut-off "tru" compares unequal instead of
        // being read past its end.
        if (s_.substr(i_, w.size()) != w) return fail("unexpected character");
        i_ += w.size();
        return true;
    }
    bool value(Value *v, int depth) {
        if (i_ >= s_.size()) return fail("unexpected end");
        // A value costs memory however few bytes it takes in the text ("[[],[],..." is three
        // bytes a value), so a reader of large documents bounds their number too.
        if (++values_ > limits_.max_values) return fail("too many values");
        // depth is the number of containers already open. With max_depth 1, "[1]" passes but
        // "[[]]" is refused at its inner bracket; the same limit bounds the recursion and so the
        // stack.
        switch (s_[i_]) {
        case '{': return object(v, depth + 1);
        case '[': return array(v, depth + 1);
        case '"': v->type = Value::String; return string(&v->text);
        case 't':
            v->type = Value::Bool;
            v->boolean = true;
            return literal("true");
        case 'f':
            v->type = Value::Bool;
            v->boolean = false;
            return literal("false");
        case 'n': v->type = Value::Null; return literal("null");
        // Anything else is tried as a number, so the ']' after the comma in "[1,]" is refused
        // there as an unexpected character.
        default: v->type = Value::Number; return number(&v->text);
        }
    }
    // After a member or an item: true at the closing bracket (consumed), false with the reason
    // unless at a comma (consumed) that leaves more to read.
    bool end_or_comma(char close, bool *closed, const char *expected) noexcept {
        ws();
        if (i_ >= s_.size()) return fail("unexpected end");
        *closed = s_[i_] == close;
        if (!*closed && s_[i_] != ',') return fail(expected);
        ++i_;
        return true;
    }
    bool object(Value *v, int depth) {
        if (depth > limits_.max_depth) return fail("nested too deeply");
        v->type = Value::Object;
        ++i_;
        ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return true;
        }
        for (bool closed = false; !closed;) {
            ws();
            Member m;
            // A comma must be followed by another member, so the closing brace in {"a":1,} is
            // refused here.
            if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a member name");
            if (!string(&m.first)) return false;
            ws();
            if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
            ++i_;
            ws();
            if (!value(&m.second, depth)) return false;
            // Repeated names are all kept, in order; Value::find decides which one counts.
            v->members.push_back(std::move(m));
            if (!end_or_comma('}', &closed, "expected ',' or '}'")) return false;
        }
        return true;
    }
    bool array(Value *v, int depth) {
        if (depth > limits_.max_depth) return fail("nested too deeply");
        v->type = Value::Array;
        ++i_;
        ws();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return true;
        }
        for (bool closed = false; !closed;) {
            ws();
            Value item;
            if (!value(&item, depth)) return false;
            v->items.push_back(std::move(item));
            if (!end_or_comma(']', &closed, "expected ',' or ']'")) return false;
        }
        return true;
    }
    bool hex4(uint32_t *out) noexcept {
        // The length is checked once for all four digits, so the loop can read without further
        // checks.
        if (i_ + 4 > s_.size()) return fail("short \\u escape");
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail("bad \\u escape");
        }
        *out = v;
        return true;
    }
    // The code point of the escape after a backslash (i_ past the backslash).
    bool escape(uint32_t *cp) noexcept {
        if (i_ >= s_.size()) return fail("unterminated string");
        switch (s_[i_++]) {
        case '"': *cp = '"'; return true;
        case '\\': *cp = '\\'; return true;
        case '/': *cp = '/'; return true;
        // \b and \f are valid escapes and decode here, but string() then refuses them as control
        // characters.
        case 'b': *cp = '\b'; return true;
        case 'f': *cp = '\f'; return true;
        case 'n': *cp = '\n'; return true;
        case 'r': *cp = '\r'; return true;
        case 't': *cp = '\t'; return true;
        case 'u': break;
        default: return fail("bad escape");
        }
        if (!hex4(cp)) return false;
        // A low half may only follow a high half. Let through alone, it would make put_utf8
        // produce invalid UTF-8.
        if (*cp >= 0xdc00 && *cp <= 0xdfff) return fail("lone surrogate");
        if (*cp >= 0xd800 && *cp <= 0xdbff) {
            uint32_t lo;
            if (s_.substr(i_, 2) != "\\u") return fail("lone surrogate");
            i_ += 2;
            if (!hex4(&lo)) return false;
            if (lo < 0xdc00 || lo > 0xdfff) return fail("lone surrogate");
            *cp = 0x10000 + ((*cp - 0xd800) << 10) + (lo - 0xdc00);
        }
        return true;
    }
    // Control characters are refused here, raw or escaped (line breaks escaped where the limits
    // allow them); whether tab is acceptable is the caller's decision (text_ok), since only
    // metadata values may hold one.
    bool string(std::string *out) {
        // Characters are appended, so out must arrive empty; the callers pass the text of a fresh
        // Value or the name of a fresh Member.
        ++i_;  // opening quote
        for (;;) {
            if (i_ >= s_.size()) return fail("unterminated string");
            const char c = s_[i_];
            uint32_t cp;
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (!escape(&cp)) return false;
                const bool line_break = cp == '\n' || cp == '\r';
                if (control(cp, true) && !(line_break && limits_.escaped_line_breaks))
                    return fail("control character in a string");
                put_utf8(*out, cp);
                continue;
            }
            // A raw line break is refused even when escaped_line_breaks is set, because that limit
            // is consulted only for escapes.
            const size_t n = utf8_at(s_, i_, &cp);
            if (n == 0) return fail("invalid UTF-8 in a string");
            if (control(cp, true)) return fail("control character in a string");
            out->append(s_.data() + i_, n);
            i_ += n;
        }
    }
    bool number(std::string *out) {
        const size_t start = i_;
        auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (!digit()) return fail("unexpected character");
        // A leading zero stands alone, as JSON requires: in "01" the number ends after the 0, and
        // the caller then refuses the 1 as trailing or as a missing comma.
        if (s_[i_] == '0') {
            ++i_;
        } else {
            while (digit()) ++i_;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digit()) return fail("bad number");
            while (digit()) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digit()) return fail("bad number");
            while (digit()) ++i_;
        }
        // The digits are kept as written, so a large integer loses no precision by passing through
        // a double.
        out->assign(s_.data() + start, i_ - start);
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
    Limits limits_;
    size_t values_ = 0;
    const char *what_ = "";
};

}  // namespace

bool invisible(uint32_t cp) noexcept {
    for (const Range &r : kInvisible) {
        // The ranges ascend, so none after this one can match either.
        if (cp < r.lo) return false;
        if (cp <= r.hi) return true;
    }
    return false;
}

bool text_ok(std::string_view s, bool allow_tab) noexcept {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        const size_t n = utf8_at(s, i, &cp);
        if (n == 0 || control(cp, allow_tab)) return false;
        i += n;
    }
    return true;
}

void Writer::raw(std::string_view s) noexcept {
    if (!ok_) return;
    // While the writer is ok, len_ stays below cap_, so the subtraction cannot wrap; a capacity of
    // 0 fails at the first write. With cap_ 8 and len_ 3, at most 4 bytes fit. A piece that does
    // not fit is dropped whole, but earlier pieces stay in the buffer, so check ok() before using
    // it.
    if (s.size() >= cap_ - len_) {  // keep room for the terminating NUL
        ok_ = false;
        return;
    }
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    buf_[len_] = '\0';
}

void Writer::string(std::string_view s) noexcept {
    raw("\"");
    size_t run = 0;  // bytes copied as they are, flushed in one piece
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char *esc = nullptr;
        char u[16];
        size_t skip = 0;  // further bytes of a multi-byte character escaped whole
        if (c >= 0x80 && escape_invisible_) {
            uint32_t cp = 0;
            const size_t n = utf8_at(s, i, &cp);
            // Invalid UTF-8 gives n = 0 and is copied byte by byte as it is; callers that need
            // valid output must check with text_ok first.
            if (n > 0 && invisible(cp)) {
                u_escape(cp, u);
                esc = u;
                skip = n - 1;
            }
        } else if (c == '"')
            esc = "\\\"";
        else if (c == '\\')
            esc = "\\\\";
        else if (c == '\n')
            esc = "\\n";
        else if (c == '\t')
            esc = "\\t";
        else if (c == '\r')
            esc = "\\r";
        else if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            u[0] = '\\', u[1] = 'u', u[2] = '0', u[3] = '0', u[4] = hex[c >> 4], u[5] = hex[c & 15];
            u[6] = '\0';
            esc = u;
        }
        if (!esc) {
            ++run;
            continue;
        }
        // The pending run ends just before i, so it has to go out before the escape to keep the
        // order.
        raw(s.substr(i - run, run));
        run = 0;
        raw(esc);
        // The loop's own ++i passes the first byte; skip covers the rest of the character, which
        // the escape already stands for.
        i += skip;
    }
    raw(s.substr(s.size() - run, run));
    raw("\"");
}

size_t escaped_size(std::string_view s) noexcept {
    // Starts at 2 for the quotes. Bytes from 0x80 up count one each, which matches a Writer that
    // does not escape invisible characters.
    size_t n = 2;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\n' || c == '\t' || c == '\r')
            n += 2;
        else if (c < 0x20 || c == 0x7f)
            n += 6;
        else
            n += 1;
    }
    return n;
}

void Writer::number(double v) noexcept {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(v)) {
        raw("null");
        return;
    }
    char tmp[32];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    if (r.ec != std::errc()) {
        ok_ = false;
        return;
    }
    raw(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
}

// Integers by hand: the integer overloads of to_chars and from_chars are templates whose
// function-local tables become GNU unique symbols, exported despite hidden visibility.
void Writer::integer(uint64_t v) noexcept {
    char tmp[24];
    size_t n = sizeof tmp;
    // Fills tmp from the back, lowest digit first; do-while so that 0 still gives one digit. The
    // largest value has 20 digits, within the 24 bytes.
    do {
        tmp[--n] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    raw(std::string_view(tmp + n, sizeof tmp - n));
}

void Writer::integer(int64_t v) noexcept {
    if (v < 0) {
        raw("-");
        // Negated as unsigned because -INT64_MIN overflows int64_t: for INT64_MIN this gives
        // 9223372036854775808.
        integer(static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
        return;
    }
    integer(static_cast<uint64_t>(v));
}

void Writer::key(std::string_view k) noexcept {
    if (!first_) raw(",");
    first_ = false;
    string(k);
    raw(":");
}

void Writer::open() noexcept {
    raw("{");
    // One flag serves all nesting levels: opening an object makes its first key go without a
    // comma.
    first_ = true;
}

void Writer::close() noexcept {
    raw("}");
    // A closed object was itself a value in its parent, if it has one, so the parent's next key
    // needs a comma. That is why no stack of flags is needed.
    first_ = false;
}

const Value *Value::find(std::string_view key) const noexcept {
    // The last of repeated keys wins, as in most readers.
    const Value *found = nullptr;
    // The scan does not stop at a match, so a later duplicate replaces it. The pointer returned
    // points into members and lasts only until that vector changes; null means no such key, as for
    // any value without members.
    for (const auto &m : members)
        if (m.first == key) found = &m.second;
    return found;
}

bool parse(std::string_view text, Value *out, int max_depth) {
    // Only nesting is bounded here; the number of values is not, and escaped line breaks are
    // refused.
    return parse(text, out, Limits{max_depth, SIZE_MAX, false}, nullptr);
}

bool parse(std::string_view text, Value *out, const Limits &limits, ParseError *error) {
    // The parser only views text, and *out is cleared before reading starts, so text must not
    // point into *out. After a failure *out may hold the part read so far.
    Parser p(text, limits);
    *out = Value{};
    return p.document(out, error);
}

bool as_double(const Value &v, double *out) noexcept {
    if (v.type != Value::Number) return false;
    double d = 0;
    const char *b = v.text.data(), *e = b + v.text.size();
    const auto r = std::from_chars(b, e, d);
    // The whole text must be consumed and the result must fit: "1e999" is a valid JSON number but
    // is refused here. *out is written only on success.
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return false;
    *out = d;
    return true;
}

namespace {

// Plain decimal digits only (no sign, fraction or exponent), without overflow.
bool digits_u64(std::string_view t, uint64_t *out) noexcept {
    if (t.empty()) return false;
    uint64_t n = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so n * 10 + d cannot wrap. With n = 1844674407370955161, a
        // last digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
    }
    *out = n;
    return true;
}

}  // namespace

bool as_u64(const Value &v, uint64_t *out) noexcept {
    // Judged by spelling, not by value: "1.0", "1e3" and "-0" are all refused.
    return v.type == Value::Number && digits_u64(v.text, out);
}

bool as_i64(const Value &v, int64_t *out) noexcept {
    if (v.type != Value::Number) return false;
    // The sign is taken off here because digits_u64 accepts digits only; "-0" therefore reads as
    // 0.
    const bool neg = !v.text.empty() && v.text[0] == '-';
    uint64_t m = 0;
    if (!digits_u64(std::string_view(v.text).substr(neg ? 1 : 0), &m)) return false;
    // The negative side reaches one further: a magnitude of 9223372036854775808 is accepted only
    // with a minus sign, as INT64_MIN. The negation below is done on the unsigned magnitude, where
    // it cannot overflow.
    if (neg ? m > static_cast<uint64_t>(INT64_MAX) + 1 : m > static_cast<uint64_t>(INT64_MAX))
        return false;
    *out = neg ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
    return true;
}

}  // namespace qv::json
