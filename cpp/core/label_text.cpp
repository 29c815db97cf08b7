// Text rules of the store's labels (label_text.h).
#include "label_text.h"

namespace kx::core {

namespace {

// The classes of one code point: ASCII as the interpreter classes it (white
// space is \t \n \v \f \r, the separators 0x1c to 0x1f and the space; digits,
// decimals and alphanumerics are 0-9 and the Latin letters), any other by
// `classes`.
bool is_space(const CharClasses &classes, char32_t c) noexcept {
    if (c >= 0x80) return classes.is_space(c);
    return c == U' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
}

bool is_ascii_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }

bool is_digit(const CharClasses &classes, char32_t c) noexcept {
    return c >= 0x80 ? classes.is_digit(c) : is_ascii_digit(c);
}

bool is_decimal(const CharClasses &classes, char32_t c) noexcept {
    return c >= 0x80 ? classes.is_decimal(c) : is_ascii_digit(c);
}

bool is_alnum(const CharClasses &classes, char32_t c) noexcept {
    if (c >= 0x80) return classes.is_alnum(c);
    return is_ascii_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// The result views the same storage as `text` and is valid only as long as that buffer. `data` is
// untyped, so begin is scaled to bytes: begin 3 at width 2 moves 6 bytes on.
CodePoints part(CodePoints text, Span span) noexcept {
    CodePoints out = text;
    out.data = static_cast<const char *>(text.data) + span.begin * static_cast<std::size_t>(text.width);
    out.length = span.size();
    return out;
}

// Every code point of [begin, end) passes `test`; false for an empty range.
template <class Test>
bool all_of(CodePoints text, std::size_t begin, std::size_t end, Test test) noexcept {
    if (end <= begin) return false;
    for (std::size_t i = begin; i < end; ++i)
        if (!test(text[i])) return false;
    return true;
}

// The size test comes first so that neither index falls before span.begin when the span holds
// fewer than two code points.
bool ends_with_dot_zero(CodePoints text, Span span) noexcept {
    return span.size() >= 2 && text[span.end - 2] == U'.' && text[span.end - 1] == U'0';
}

}  // namespace

Span strip_span(CodePoints text, const CharClasses &classes) noexcept {
    // An all-space text moves begin up to end, so the second loop stops at once and the span is
    // empty: two spaces give {2, 2}.
    Span span{0, text.length};
    while (span.begin < span.end && is_space(classes, text[span.begin])) ++span.begin;
    while (span.end > span.begin && is_space(classes, text[span.end - 1])) --span.end;
    return span;
}

DateTextForm date_text_form(CodePoints stripped, const CharClasses &classes) noexcept {
    const std::size_t n = stripped.length;
    if (n == 0) return DateTextForm::blank;
    // Digits here are wider than the decimals date_label tests: a superscript two counts, as in
    // str.isdigit.
    auto digit = [&](char32_t c) { return is_digit(classes, c); };
    if (n == 7 && all_of(stripped, 0, 7, digit)) return DateTextForm::seven_digits;
    if (n == 8 && all_of(stripped, 0, 8, digit)) return DateTextForm::eight_digits;
    return DateTextForm::other;
}

std::u32string undated_text(CodePoints stripped) {
    std::u32string out;
    // The limit counts code points kept, not read, so separators take no room: "2024-01-02 09:30"
    // gives "20240102".
    for (std::size_t i = 0; i < stripped.length && out.size() < 8; ++i) {
        char32_t c = stripped[i];
        if (c != U'-' && c != U'.' && c != U'/') out.push_back(c);
    }
    return out;
}

DateLabel date_label(CodePoints label, const CharClasses &classes) noexcept {
    DateLabel out;
    out.text = strip_span(label, classes);
    // White space is not stripped again after this cut, and a second ".0" stays: "1.0.0" becomes
    // "1.0".
    if (ends_with_dot_zero(label, out.text)) out.text.end -= 2;
    auto decimal = [&](char32_t c) { return is_decimal(classes, c); };
    // part() rebases the text so that the indices count from its first code point, not from the
    // label's leading white space.
    out.eight_decimals = out.text.size() == 8 && all_of(part(label, out.text), 0, 8, decimal);
    return out;
}

Span column_label(CodePoints label, const CharClasses &classes) noexcept {
    Span span = strip_span(label, classes);
    auto digit = [&](char32_t c) { return is_digit(classes, c); };
    // The suffix test must run first: it guarantees two code points, so span.end - 2 cannot fall
    // below span.begin. For "000001.0" the first six code points are tested and "000001" remains.
    if (ends_with_dot_zero(label, span) && all_of(label, span.begin, span.end - 2, digit)) span.end -= 2;
    return span;
}

std::u32string safe_path_text(CodePoints name, const CharClasses &classes) {
    CodePoints text = part(name, strip_span(name, classes));
    if (text.length == 0) return U"unknown";
    std::u32string out;
    out.reserve(text.length);
    for (std::size_t i = 0; i < text.length; ++i) {
        char32_t c = text[i];
        bool keep = is_alnum(classes, c) || c == U'-' || c == U'.' || c == U'_';
        // One code point goes out for each one in, so the reserved length is exact: "a/b c"
        // becomes "a_b_c".
        out.push_back(keep ? c : U'_');
    }
    return out;
}

}  // namespace kx::core
