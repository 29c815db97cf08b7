// Canonical label forms: dates as 8-digit "YYYYMMDD" text, column labels as
// stripped text, safe file-name parts. The text rules are the core's
// (label_text.h); here values become text, texts become str objects again,
// and pandas parses what no rule settles.
#include <Python.h>

#include <string>
#include <vector>

#include "label_text.h"
#include "store.h"

namespace kx::store {

using namespace nb::literals;

kx::ModuleNamespace mod;

namespace {

nb::str steal_str(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// Bytes and bytearray (subclasses included) decode as strict UTF-8; anything
// else converts with str().
nb::str decoded_text_of(nb::handle value) {
    PyObject *o = value.ptr();
    if (PyBytes_Check(o))
        return steal_str(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), "strict"));
    if (PyByteArray_Check(o))
        return steal_str(
            PyUnicode_DecodeUTF8(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o), "strict"));
    return text_of(value);
}

// The interpreter's character classes, as the label rules take them.
const core::CharClasses kTextClasses = {
    [](char32_t c) -> bool { return Py_UNICODE_ISSPACE(c); },
    [](char32_t c) -> bool { return Py_UNICODE_ISDIGIT(c); },
    [](char32_t c) -> bool { return Py_UNICODE_ISDECIMAL(c); },
    [](char32_t c) -> bool { return Py_UNICODE_ISALNUM(c); },
};

// The code points of a str, read in place.
core::CodePoints code_points(nb::handle text) {
    PyObject *o = text.ptr();
    return {PyUnicode_DATA(o), static_cast<size_t>(PyUnicode_GET_LENGTH(o)), static_cast<int>(PyUnicode_KIND(o))};
}

// The part of `text` that a rule kept: an exact str kept whole is the same
// object.
nb::str part_of(nb::str text, core::Span span) {
    if (span.begin == 0 && span.end == static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())) &&
        PyUnicode_CheckExact(text.ptr()))
        return text;
    return steal_str(PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(span.begin),
                                         static_cast<Py_ssize_t>(span.end)));
}

nb::str stripped(nb::str text) { return part_of(text, core::strip_span(code_points(text), kTextClasses)); }

nb::str ymd_of(nb::handle timestamp) { return text_of(timestamp.attr("strftime")("%Y%m%d")); }

nb::str from_code_points(const std::u32string &chars) {
    return steal_str(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(),
                                               static_cast<Py_ssize_t>(chars.size())));
}

}  // namespace

nb::list elements_of(nb::handle iterable) {
    // A pandas Index hands out its elements far faster through tolist() than
    // one by one (the same Python scalars either way).
    nb::object source = nb::borrow(iterable);
    int is_index = PyObject_IsInstance(iterable.ptr(), mod("pd").attr("Index").ptr());
    if (is_index < 0) throw nb::python_error();
    if (is_index) source = iterable.attr("tolist")();
    PyObject *list = PySequence_List(source.ptr());
    if (!list) throw nb::python_error();
    return nb::steal<nb::list>(list);
}

nb::str text_of(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow<nb::str>(value);
    return steal_str(PyObject_Str(value.ptr()));
}

nb::str label_text(nb::handle label, const char *what) {
    if (!PyUnicode_Check(label.ptr())) raise_type_error(what, "str", label);
    return nb::borrow<nb::str>(label);
}

nb::object normalize_yyyymmdd(nb::handle date_value) {
    if (date_value.is_none()) return nb::none();
    nb::str text = stripped(text_of(date_value));
    switch (core::date_text_form(code_points(text), kTextClasses)) {
    case core::DateTextForm::blank: return nb::none();
    case core::DateTextForm::seven_digits: return steal_str(PyUnicode_Concat(text.ptr(), nb::str("0").ptr()));
    case core::DateTextForm::eight_digits: return text;
    case core::DateTextForm::other: break;
    }
    nb::object pd = mod("pd");
    nb::object parsed = pd.attr("to_datetime")(text, "errors"_a = "coerce");
    if (truthy(pd.attr("isna")(parsed))) return from_code_points(core::undated_text(code_points(text)));
    return ymd_of(parsed);
}

namespace {

// A pandas Index of the "str" dtype: when normalising changes none of its
// labels, the result can share its values instead of building them anew.
bool is_str_index(nb::handle labels) {
    nb::object pd = mod("pd");
    int rc = PyObject_IsInstance(labels.ptr(), pd.attr("Index").ptr());
    if (rc < 0) throw nb::python_error();
    return rc == 1 && text_of(labels.attr("dtype")).equal(nb::str("str"));
}

bool has_repeats(nb::handle texts) {
    PyObject *set = PySet_New(texts.ptr());
    if (!set) throw nb::python_error();
    bool repeats = PySet_GET_SIZE(set) != PyList_GET_SIZE(texts.ptr());
    Py_DECREF(set);
    return repeats;
}

// The normalised column texts; `unchanged` tells whether every text is its
// label itself.
nb::list column_texts(nb::handle columns, bool *unchanged) {
    nb::list items = elements_of(columns);
    nb::list texts;
    for (nb::handle item : items) {
        nb::str raw = decoded_text_of(item);
        nb::str text = part_of(raw, core::column_label(code_points(raw), kTextClasses));
        if (text.ptr() != item.ptr()) *unchanged = false;
        texts.append(text);
    }
    return texts;
}

nb::object normalized_columns(nb::handle columns, bool *repeats, nb::list *texts_out) {
    bool unchanged = is_str_index(columns);
    nb::list texts = column_texts(columns, &unchanged);
    if (repeats) *repeats = has_repeats(texts);
    if (texts_out) *texts_out = texts;
    if (unchanged) return columns.attr("rename")(nb::none());
    return mod("pd").attr("Index")(texts);
}

// A row label's text before any date parsing, and whether it is eight
// decimal digits (then it needs none).
nb::str date_label_text(nb::handle item, bool *eight_decimals) {
    nb::str raw = decoded_text_of(item);
    core::DateLabel label = core::date_label(code_points(raw), kTextClasses);
    *eight_decimals = label.eight_decimals;
    return part_of(raw, label.text);
}

}  // namespace

bool str_column_texts(nb::handle columns, nb::list *texts, bool *repeats) {
    if (!is_str_index(columns)) return false;
    bool unchanged = true;
    *texts = column_texts(columns, &unchanged);
    *repeats = has_repeats(*texts);
    return true;
}

bool plain_date_texts(nb::handle index, nb::list *texts) {
    nb::list out;
    for (nb::handle item : elements_of(index)) {
        bool eight_decimals = false;
        nb::str text = date_label_text(item, &eight_decimals);
        if (!eight_decimals) return false;
        out.append(text);
    }
    *texts = out;
    return true;
}

namespace {

// Texts parsed as dates (NaT where they are none). Parsed together, as pandas
// infers one format from the first of them; texts whose UTC offsets differ
// (timestamps of one zone on both sides of a daylight-saving change) cannot
// be parsed together, and each is then parsed alone, keeping its own offset:
// a label is read as its local date, whatever the other labels' offsets.
nb::object parse_dates(nb::handle pd, nb::handle values) {
    nb::object series = pd.attr("Series")(values, "dtype"_a = "object");
    try {
        return pd.attr("to_datetime")(series, "errors"_a = "coerce").attr("tolist")();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
    }
    nb::list parsed;
    nb::object to_datetime = pd.attr("to_datetime");
    for (nb::handle value : values) parsed.append(to_datetime(value, "errors"_a = "coerce"));
    return parsed;
}

}  // namespace

nb::object normalize_date_index(nb::handle index) {
    bool unchanged = is_str_index(index);
    nb::list items = elements_of(index);
    const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(items));
    nb::list texts;
    std::vector<Py_ssize_t> to_parse;
    nb::list parse_values;
    nb::object pd = mod("pd");
    // A pandas Timestamp (of a DatetimeIndex, naive or of any zone) is its
    // own local date: its text would parse back to the same wall time.
    nb::object timestamp_type = pd.attr("Timestamp");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = items[i];
        if (reinterpret_cast<PyObject *>(Py_TYPE(item.ptr())) == timestamp_type.ptr()) {
            unchanged = false;
            texts.append(ymd_of(item));
            continue;
        }
        bool eight_decimals = false;
        nb::str text = date_label_text(item, &eight_decimals);
        if (!eight_decimals) {
            to_parse.push_back(i);
            parse_values.append(text);
        }
        if (text.ptr() != item.ptr()) unchanged = false;
        texts.append(text);
    }
    if (unchanged && to_parse.empty()) return index.attr("copy")();
    if (!to_parse.empty()) {
        // Indexed as an object (bounds checked): `pd` is a module name that
        // may be rebound to a library answering with fewer values.
        nb::object parsed = parse_dates(pd, parse_values);
        nb::object isna = pd.attr("isna");
        for (size_t k = 0; k < to_parse.size(); ++k) {
            nb::object value = parsed[k];
            if (truthy(isna(value))) continue;
            texts[to_parse[k]] = ymd_of(value);
        }
    }
    nb::object name = nb::getattr(index, "name", nb::none());
    return pd.attr("Index")(texts, "name"_a = name);
}

nb::object normalize_columns(nb::handle columns) {
    return normalized_columns(columns, nullptr, nullptr);
}

nb::object clean_matrix(nb::handle matrix, nb::handle dtype) {
    return clean_matrix_with_columns(matrix, dtype, nullptr);
}

nb::object clean_matrix_with_columns(nb::handle matrix, nb::handle dtype, nb::list *columns_out) {
    nb::object out = matrix.attr("copy")("deep"_a = true);
    out.attr("index") = normalize_date_index(out.attr("index"));
    bool column_repeats = false;
    nb::list column_texts;
    out.attr("columns") = normalized_columns(out.attr("columns"), &column_repeats, &column_texts);
    // Keep the last of repeated labels. Selecting only when there are repeats
    // saves a second full copy and gives the same frame.
    nb::object index = out.attr("index");
    if (truthy(index.attr("has_duplicates"))) {
        nb::object keep = index.attr("duplicated")("keep"_a = "last").attr("__invert__")();
        out = out.attr("iloc")[keep];
    }
    if (column_repeats) {
        nb::object columns = out.attr("columns");
        nb::object keep = columns.attr("duplicated")("keep"_a = "last").attr("__invert__")();
        out = out.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), keep)];
    }
    // Without repeats the normalised texts are the final column labels.
    if (columns_out) *columns_out = column_repeats ? elements_of(out.attr("columns")) : column_texts;
    out = out.attr("sort_index")();
    // Under copy-on-write astype copies only when the dtype changes.
    if (!dtype.is_none()) out = out.attr("astype")(dtype);
    return out;
}

nb::object date_slice(nb::handle index, nb::handle start_date, nb::handle end_date) {
    arg_list(index, "index");
    arg_str_or_none(start_date, "start_date");
    arg_str_or_none(end_date, "end_date");
    nb::object start = normalize_yyyymmdd(start_date);
    nb::object end = normalize_yyyymmdd(end_date);
    nb::object np = mod("np");
    nb::object values = np.attr("array")(index, "dtype"_a = "U8");
    nb::object left = nb::int_(0);
    nb::object right = nb::int_(nb::len(index));
    if (!start.is_none())
        left = nb::int_(np.attr("searchsorted")(values, start, "side"_a = "left"));
    if (!end.is_none())
        right = nb::int_(np.attr("searchsorted")(values, end, "side"_a = "right"));
    return nb::steal(PySlice_New(left.ptr(), right.ptr(), nullptr));
}

nb::str safe_path_part(nb::handle value) {
    nb::str text = text_of(value);
    return from_code_points(core::safe_path_text(code_points(text), kTextClasses));
}

nb::str component_dataset_key(nb::handle component_name) {
    arg_str(component_name, "component_name");
    nb::object prefix = mod("COMPONENT_DATASET_PREFIX");
    return steal_str(PyUnicode_Concat(prefix.ptr(), safe_path_part(component_name).ptr()));
}

void register_labels(nb::module_ &m) {
    def(m,
        {"normalize_yyyymmdd", {{"date_value"}}, "str | None",
         R"doc(Bring one date value to 8-digit "YYYYMMDD" text (None for None or blank text).

Text with hyphens, slashes or dots, 8-digit numbers, dates and timestamps all give "YYYYMMDD"; text
that is no date comes back as other text.)doc"},
        &normalize_yyyymmdd);
    def(m,
        {"normalize_date_index", {{"index", "Iterable"}}, "pd.Index",
         R"doc(Row labels as "YYYYMMDD" text, keeping the input's name.

Time stamps (and texts with a UTC offset) give their local dates, each its own, also where the
offsets differ across a daylight-saving change.)doc"},
        &normalize_date_index);
    def(m,
        {"normalize_columns", {{"columns", "Iterable"}}, "pd.Index",
         R"doc(Column labels as stripped text; a digit code followed by ".0" loses the ".0".)doc"},
        &normalize_columns);
    def(m,
        {"clean_matrix", {{"matrix", "pd.DataFrame"}, {"dtype", "str | np.dtype | None", kx::none}}, "pd.DataFrame",
         R"doc(A copy with normalised labels, the last of repeated labels kept, rows sorted by date, values
cast to dtype when given.)doc"},
        &clean_matrix);
    def(m,
        {"date_slice", {{"index", "list[str]"}, {"start_date", "str | None"}, {"end_date", "str | None"}}, "slice",
         R"doc(Row positions of the inclusive date range over ascending "YYYYMMDD" labels.

Each bound is text in any form normalize_yyyymmdd reads, or None for an open end.)doc"},
        &date_slice);
    def(m,
        {"safe_path_part", {{"value"}}, "str",
         R"doc(The value's stripped text with every character other than a letter, digit, "-", "." or "_"
replaced by "_" ("unknown" when blank).)doc"},
        &safe_path_part);
    def(m,
        {"component_dataset_key", {{"component_name", "str"}}, "str",
         R"doc(Dataset key of an index-membership matrix: COMPONENT_DATASET_PREFIX and the safe name.)doc"},
        &component_dataset_key);
}

}  // namespace kx::store
