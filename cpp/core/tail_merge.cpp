// The label merge of the store's tail update (tail_merge.h).
#include "tail_merge.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kx::core {

namespace {

using Positions = std::unordered_map<std::string_view, std::int64_t>;

// Position of every label; a repeated label keeps its last position.
Positions positions_of(const LabelTexts &labels) {
    Positions out;
    out.reserve(labels.size() * 2);
    for (std::size_t i = 0; i < labels.size(); ++i) out[labels[i]] = static_cast<std::int64_t>(i);
    return out;
}

}  // namespace

// The whole lists are compared, so `update_in_order` is false when the update lacks a stored
// column or orders the columns differently. Stored A, B with update A, B, C gives true, while
// update B, A gives false.
ColumnMerge merge_columns(const LabelTexts &stored, const LabelTexts &update) {
    ColumnMerge out;
    std::unordered_set<std::string_view> known(stored.begin(), stored.end());
    for (std::size_t i = 0; i < update.size(); ++i)
        if (!known.count(update[i])) out.added.push_back(i);
    LabelTexts merged = stored;
    for (std::size_t i : out.added) merged.push_back(update[i]);
    out.update_in_order = merged == update;
    return out;
}

RowMerge merge_rows(const LabelTexts &stored, const LabelTexts &update) {
    RowMerge out;
    // Both calls need a non-empty update, and its sorted order makes these two labels the bounds
    // of the range.
    const std::string_view start = update.front(), end = update.back();
    LabelTexts merged_text;
    auto add = [&](bool from_update, std::size_t position) {
        out.rows.push_back({from_update, position});
        merged_text.push_back(from_update ? update[position] : stored[position]);
    };

    // Stored rows outside the range are copied in stored order and never sorted, here and in the
    // last loop.
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (stored[i] < start) add(false, i);
    // The update's range: stored labels in it first, so that a stable sort
    // puts a stored label before the update's label of the same date.
    std::vector<std::pair<std::string_view, RowSource>> range;
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (stored[i] >= start && stored[i] <= end) range.push_back({stored[i], {false, i}});
    for (std::size_t i = 0; i < update.size(); ++i) range.push_back({update[i], {true, i}});
    std::stable_sort(range.begin(), range.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // Only the first entry of each run of equal dates is kept, so a date in both lists is sourced
    // from the stored label.
    for (std::size_t i = 0; i < range.size(); ++i)
        if (i == 0 || range[i].first != range[i - 1].first) add(range[i].second.from_update, range[i].second.position);
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (stored[i] > end) add(false, i);

    // Every update label went through the range, so the `at` lookups below find each one.
    Positions where = positions_of(merged_text);
    std::vector<std::int64_t> rows;
    rows.reserve(update.size());
    for (std::string_view label : update) rows.push_back(where.at(label));
    bool consecutive = true;
    // A stored date between two update dates breaks the run: stored 01, 03 with update 02, 04 puts
    // the update in rows 1 and 3.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i] != rows[0] + static_cast<std::int64_t>(i)) consecutive = false;
    out.first = static_cast<std::uint64_t>(rows[0]);
    // Stored 01, 02, 03 with update 03, 04 gives first 2, and 2 + 2 equals the 4 merged rows.
    // Update 02 alone fails this test but keeps the labels, so it still goes in place.
    bool ends_merged = out.first + update.size() == out.rows.size();
    bool labels_kept = merged_text == stored;
    out.in_place = consecutive && (labels_kept || ends_merged);
    return out;
}

RebuildRows rebuild_rows(const LabelTexts &stored, const LabelTexts &merged, const LabelTexts &update) {
    RebuildRows out;
    Positions where = positions_of(merged);
    std::unordered_set<std::string_view> updated(update.begin(), update.end());
    out.old_to_new.assign(stored.size(), -1);
    for (std::size_t r = 0; r < stored.size(); ++r) {
        // A replaced row keeps -1 even though its label is in the merged list, because its new
        // place is reported through `update_rows`.
        if (updated.count(stored[r])) continue;
        auto it = where.find(stored[r]);
        if (it != where.end()) out.old_to_new[r] = it->second;
    }
    out.update_rows.reserve(update.size());
    for (std::size_t i = 0; i < update.size(); ++i) {
        auto it = where.find(update[i]);
        if (it == where.end()) {
            // The search stops here, leaving `update_rows` shorter than the update, so `missing`
            // has to be checked before those rows are used.
            out.missing = i;
            break;
        }
        out.update_rows.push_back(it->second);
    }
    return out;
}

}  // namespace kx::core
