// JSON text for the announcements: a writer into a fixed buffer for the sending side (no
// allocation on the send path) and a bounded parser for the reading side, which treats its
// input as hostile. Numbers are written and read with to_chars/from_chars, so the process's
// locale never changes the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::json {

// True when s is valid UTF-8 (no overlong forms, no surrogates) without control characters
// (below 0x20, 0x7f, and U+0080 to U+009F) other than tab when allow_tab.
bool text_ok(std::string_view s, bool allow_tab) noexcept;

// True for the Unicode characters that change or hide how the text around them prints
// without being controls: the format characters (general category Cf: bidirectional
// overrides and isolates, zero-width spaces and joiners, the byte order mark, tags) and the
// separators other than the ASCII space (Zs, Zl, Zp: U+00A0, U+2028, U+3000, ...).
// "rx1" followed by U+200B prints exactly as "rx1"; U+202E turns the rest of a line around.
bool invisible(uint32_t cp) noexcept;

// Appends into a caller's fixed buffer; once something does not fit, the writer stays failed.
class Writer {
public:
    // escape_invisible: string() also escapes the invisible characters (above) as \uXXXX, for
    // text that is printed (the reader's re-writing). Senders write without it: what they
    // send keeps the bytes it always had.
    Writer(char *buf, size_t cap, bool escape_invisible = false) noexcept
        : buf_(buf), cap_(cap), escape_invisible_(escape_invisible) {}
    void raw(std::string_view s) noexcept;
    void string(std::string_view s) noexcept;  // quoted, every control character escaped
    void number(double v) noexcept;            // shortest round trip; null when not finite
    void integer(uint64_t v) noexcept;
    void integer(int64_t v) noexcept;
    // "key": with a separating comma before every key but the first of an object.
    void key(std::string_view k) noexcept;
    void open() noexcept;   // {
    void close() noexcept;  // }
    bool ok() const noexcept { return ok_; }
    size_t size() const noexcept { return len_; }

private:
    char *buf_;
    size_t cap_;
    size_t len_ = 0;
    bool ok_ = true;
    bool first_ = true;
    bool escape_invisible_ = false;
};

// The escaped size of s as Writer::string writes it, quotes included.
size_t escaped_size(std::string_view s) noexcept;

// A parsed value. Objects keep their members in order. Reader side only: allocation failure
// throws std::bad_alloc, which the directory's entry point turns into QV_ERR_NOMEM.
struct Member;

struct Value {
    enum Type { Null, Bool, Number, String, Object, Array } type = Null;
    bool boolean = false;
    std::string text;  // String: the decoded text; Number: the number as written
    std::vector<Member> members;
    std::vector<Value> items;

    const Value *find(std::string_view key) const noexcept;
};

// A named struct rather than a pair: a pair of a type still incomplete cannot be a vector's
// element under every standard library.
struct Member {
    std::string first;
    Value second;
};

// Parses one JSON value filling all of text (surrounding white space allowed), at most
// max_depth levels of nesting (objects and arrays). False for anything else, including strings
// that hold invalid UTF-8 or control characters, raw or escaped (text_ok's set with tab
// allowed; whether a tab is acceptable in a given field is the caller's check).
bool parse(std::string_view text, Value *out, int max_depth);

// The bounds of one parse: nesting as above, and the number of values (every scalar, object and
// array counts one), which bounds the memory a document of many tiny values takes.
// escaped_line_breaks accepts \n and \r escapes (and their \u forms) in strings, which files
// written by people hold (a description of several lines); every other control character is
// still refused. Announcements never need them: a name or field printed as one line must not
// break into two.
struct Limits {
    int max_depth;
    size_t max_values;
    bool escaped_line_breaks;
};

// Why a parse failed: a fixed phrase ("lone surrogate", "invalid UTF-8 in a string",
// "nested too deeply", "trailing characters", ...) and the byte offset where reading stopped.
struct ParseError {
    const char *what = "";
    size_t at = 0;
};

// parse with both bounds; error (when not null) gets the reason of a failure.
bool parse(std::string_view text, Value *out, const Limits &limits, ParseError *error);

// The number's value, when it is one and fits.
bool as_double(const Value &v, double *out) noexcept;
bool as_u64(const Value &v, uint64_t *out) noexcept;
bool as_i64(const Value &v, int64_t *out) noexcept;

}  // namespace qv::json
