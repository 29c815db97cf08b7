// Text rules of the store's labels: one date value as 8-digit "YYYYMMDD"
// text, row and column labels in their stored forms, names as safe file-name
// parts.
//
// A text is taken as the interpreter holds a str: an array of code points of
// 1, 2 or 4 bytes each (CodePoints). Most results are ranges of that array,
// so a caller can hand back the very text it passed when a rule changes
// nothing. Characters are classed as the interpreter's str methods class
// them (str.isspace, str.isdigit, ...): ASCII here, as those methods have it;
// every other code point by the caller (CharClasses), from the interpreter's
// Unicode database, which this library does not carry.
#pragma once

#include <cstddef>
#include <string>

namespace kx::core {

// A text as an array of code points, `width` bytes each (1, 2 or 4).
struct CodePoints {
    const void *data = nullptr;
    std::size_t length = 0;
    int width = 1;

    char32_t operator[](std::size_t i) const noexcept {
        switch (width) {
        case 1: return static_cast<const unsigned char *>(data)[i];
        case 2: return static_cast<const char16_t *>(data)[i];
        default: return static_cast<const char32_t *>(data)[i];
        }
    }
};

// Character classes of one code point beyond ASCII.
struct CharClasses {
    bool (*is_space)(char32_t);    // stripped at both ends of a text (str.strip())
    bool (*is_digit)(char32_t);    // str.isdigit
    bool (*is_decimal)(char32_t);  // \d of a regular expression
    bool (*is_alnum)(char32_t);    // str.isalnum
};

// The code points [begin, end) of a text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const noexcept { return end - begin; }
};

// The text without white space at either end.
Span strip_span(CodePoints text, const CharClasses &classes) noexcept;

// What a stripped date value needs before it can be "YYYYMMDD" text: nothing
// (blank: there is no date), a "0" appended (seven digits: the seventh is the
// tens digit of the day), nothing (eight digits, taken as they are without a
// calendar check), or a parse as a date.
enum class DateTextForm { blank, seven_digits, eight_digits, other };
DateTextForm date_text_form(CodePoints stripped, const CharClasses &classes) noexcept;

// The text of a value that parses as no date: every "-", "." and "/" removed,
// cut to its first 8 code points.
std::u32string undated_text(CodePoints stripped);

// A row label's date text: stripped, and one trailing ".0" removed whatever
// precedes it (a float date's text form); `eight_decimals` tells whether that
// is eight decimal digits, which need no date parsing.
struct DateLabel {
    Span text;
    bool eight_decimals = false;
};
DateLabel date_label(CodePoints label, const CharClasses &classes) noexcept;

// A column label's text: stripped, and a trailing ".0" removed only when what
// precedes it is one or more digits (a stock code read as a float): "abc.0",
// ".0" and "1.00" keep theirs.
Span column_label(CodePoints label, const CharClasses &classes) noexcept;

// A name as a file-name part: stripped ("unknown" when that leaves nothing),
// every code point other than an alphanumeric, "-", "." or "_" replaced by
// "_". No length limit, case change or merging of repeated "_".
std::u32string safe_path_text(CodePoints name, const CharClasses &classes);

}  // namespace kx::core
