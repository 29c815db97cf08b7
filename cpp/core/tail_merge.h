// The label merge of the store's tail update: a stored matrix's dates and
// stock columns merged with an update's, where the update's rows land in the
// merged matrix, and whether they can be written over the file in place.
//
// Labels are text (UTF-8) compared as text: dates in "YYYYMMDD" form sort as
// the dates do. Results name labels by their positions in the lists given, so
// a caller keeps its own label objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kx::core {

using LabelTexts = std::vector<std::string_view>;

// The merged columns: the stored ones in their order, then the update's
// columns that are not stored, in the update's order.
struct ColumnMerge {
    std::vector<std::size_t> added;  // positions in the update's columns of those appended
    bool update_in_order = false;    // the update's columns are the merged ones, in order
};
ColumnMerge merge_columns(const LabelTexts &stored, const LabelTexts &update);

// One merged row label: its position among the stored labels or the update's.
struct RowSource {
    bool from_update = false;
    std::size_t position = 0;
};

// The merged rows: the stored dates before the update's first date; then the
// dates from its first to its last, the stored ones in that range included,
// each date once (a stored label before an update label of the same text);
// then the stored dates after its last. `update` holds the sorted, unique
// dates of a cleaned update and is not empty.
struct RowMerge {
    std::vector<RowSource> rows;
    std::uint64_t first = 0;  // merged row of the update's first row
    // The update's rows are consecutive merged rows, and either the merged
    // labels are the stored ones or nothing follows the update's rows: the
    // update is then written over the file from row `first` on and the file
    // cut or extended to the merged rows. Otherwise the file is rebuilt.
    bool in_place = false;
};
RowMerge merge_rows(const LabelTexts &stored, const LabelTexts &update);

// The row moves of a rebuilt file, from the stored labels, the merged labels
// and the update's labels.
struct RebuildRows {
    std::vector<std::int64_t> old_to_new;   // merged row of each stored row; -1: replaced or dropped
    std::vector<std::int64_t> update_rows;  // merged row of each update row
    std::optional<std::size_t> missing;     // the first update label the merged labels lack
};
RebuildRows rebuild_rows(const LabelTexts &stored, const LabelTexts &merged, const LabelTexts &update);

}  // namespace kx::core
