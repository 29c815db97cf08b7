#include "prepare_kernels.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kx::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Binary operations that give the first operand's NaN when both operands are
// NaN, as the vector loops of numpy do; the hardware may pick either, which
// would flip the sign of more stored NaN cells than needed.
inline double mul(double a, double b) { return std::isnan(a) ? a : a * b; }
inline double div(double a, double b) { return std::isnan(a) ? a : a / b; }
inline double add(double a, double b) { return std::isnan(a) ? a : a + b; }

// ------------------------------------------------------------ worker pool

struct Pool {
    std::mutex busy;  // held by the caller whose tasks are running
    std::mutex lock;
    std::condition_variable wake, finished;
    std::size_t generation = 0, running = 0, count = 0, workers = 0;
    void (*task)(void *, std::size_t) = nullptr;
    void *context = nullptr;
    std::atomic<std::size_t> next{0};

    void drain() {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(context, i);
    }

    void work() {
        std::size_t seen = 0;
        for (;;) {
            std::unique_lock<std::mutex> held(lock);
            wake.wait(held, [&] { return generation != seen; });
            seen = generation;
            held.unlock();
            drain();
            held.lock();
            if (--running == 0) finished.notify_one();
        }
    }
};

// The pool lives for the whole process (its threads are never joined). A
// child made by fork has none of the parent's threads, so it starts its own.
std::atomic<Pool *> g_pool{nullptr};

void forget_pool_in_child() { g_pool.store(nullptr); }

Pool *pool() {
    Pool *current = g_pool.load();
    if (current) return current;
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
    auto *fresh = new Pool;
    if (!g_pool.compare_exchange_strong(current, fresh)) {
        delete fresh;
        return current;
    }
    // The processors this process may run on (fewer than the machine's under
    // a CPU mask or container limit), at most 16.
    std::size_t usable = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) usable = static_cast<std::size_t>(CPU_COUNT(&allowed));
    const std::size_t threads = std::clamp<std::size_t>(usable, 1, 16);
    for (std::size_t i = 1; i < threads; ++i) {
        try {
            std::thread([fresh] { fresh->work(); }).detach();
            ++fresh->workers;
        } catch (const std::system_error &) {
            break;  // fewer threads than asked for: the pool still works
        }
    }
    return fresh;
}

// ------------------------------------------------------------ ranking

// An unsigned key whose order is the order of the finite doubles (-0.0 must
// have been folded into +0.0 first).
inline std::uint64_t order_key(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Bits of a packed key that the row sort orders by: the top 32 of the value's
// key. Values that share them are ordered exactly afterwards.
constexpr std::uint64_t kSortedBits = 0xFFFFFFFF00000000;

// Sorts packed keys by their sorted bits (at least): least-significant-digit
// radix sort, one byte a pass, passes in which every key has the same byte
// skipped.
void sort_packed(std::vector<std::uint64_t> &keys, std::vector<std::uint64_t> &spare) {
    const std::size_t n = keys.size();
    if (n < 256) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    constexpr int kPasses = 4, kFirstShift = 32;
    std::uint32_t counts[kPasses][256] = {};
    for (const std::uint64_t key : keys)
        for (int p = 0; p < kPasses; ++p) ++counts[p][(key >> (kFirstShift + 8 * p)) & 0xFF];
    spare.resize(n);
    std::uint64_t *from = keys.data(), *to = spare.data();
    for (int p = 0; p < kPasses; ++p) {
        const int shift = kFirstShift + 8 * p;
        if (counts[p][(from[0] >> shift) & 0xFF] == n) continue;
        std::uint32_t offsets[256];
        std::uint32_t total = 0;
        for (int b = 0; b < 256; ++b) {
            offsets[b] = total;
            total += counts[p][b];
        }
        for (std::size_t i = 0; i < n; ++i) to[offsets[(from[i] >> shift) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys.data()) std::copy(from, from + n, keys.data());
}

// Ranks the finite values of one row in place; everything else becomes NaN.
// Each value is packed as the top 48 bits of its key and a 16-bit column
// index, so that one 8-byte sort orders the row; values whose keys share the
// sorted bits (ties, mostly) are then ordered exactly among themselves.
void rank_row_packed(double *row, std::size_t cols, std::vector<std::uint64_t> &packed,
                     std::vector<std::uint64_t> &spare, std::vector<std::pair<double, std::uint32_t>> &run) {
    constexpr std::uint64_t kLow = 0xFFFF;
    packed.clear();
    for (std::size_t c = 0; c < cols; ++c) {
        const double v = row[c];
        if (std::isfinite(v)) {
            packed.push_back((order_key(v + 0.0) & ~kLow) | static_cast<std::uint64_t>(c));
        } else {
            row[c] = kNaN;
        }
    }
    sort_packed(packed, spare);
    const std::size_t n = packed.size();
    std::size_t start = 0;
    while (start < n) {
        std::size_t end = start + 1;
        while (end < n && (packed[end] & kSortedBits) == (packed[start] & kSortedBits)) ++end;
        if (end == start + 1) {  // a value alone under its key: no tie to look for
            row[packed[start] & kLow] = static_cast<double>(start + 1);
            start = end;
            continue;
        }
        run.clear();
        bool tied = true;  // all equal (a run of zero returns, say): no sort
        for (std::size_t k = start; k < end; ++k) {
            const auto c = static_cast<std::uint32_t>(packed[k] & kLow);
            run.emplace_back(row[c], c);
            tied = tied && run.back().first == run.front().first;
        }
        if (!tied)
            std::sort(run.begin(), run.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        std::size_t first = 0;
        while (first < run.size()) {
            std::size_t last = first + 1;
            while (last < run.size() && run[last].first == run[first].first) ++last;
            // Ranks start + first + 1 .. start + last share their mean.
            const double rank =
                (static_cast<double>(start + first + 1) + static_cast<double>(start + last)) / 2.0;
            for (std::size_t k = first; k < last; ++k) row[run[k].second] = rank;
            first = last;
        }
        start = end;
    }
}

// The same with 16-byte (value, column) pairs, for rows too wide for a
// 16-bit column index.
void rank_row_pairs(double *row, std::size_t cols, std::vector<std::pair<double, std::size_t>> &present) {
    present.clear();
    for (std::size_t c = 0; c < cols; ++c) {
        if (std::isfinite(row[c])) present.emplace_back(row[c], c);
        row[c] = kNaN;
    }
    std::sort(present.begin(), present.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    const std::size_t n = present.size();
    std::size_t start = 0;
    while (start < n) {
        std::size_t end = start + 1;
        while (end < n && present[end].first == present[start].first) ++end;
        const double rank = (static_cast<double>(start + 1) + static_cast<double>(end)) / 2.0;
        for (std::size_t k = start; k < end; ++k) row[present[k].second] = rank;
        start = end;
    }
}

// ------------------------------------------------------------ date text

// Days since 1970-01-01 to year, month and day (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

void parallel_for(std::size_t count, void (*task)(void *context, std::size_t index), void *context) {
    if (count == 0) return;
    Pool *p = count > 1 ? pool() : nullptr;
    if (!p || p->workers == 0 || !p->busy.try_lock()) {
        for (std::size_t i = 0; i < count; ++i) task(context, i);
        return;
    }
    {
        std::lock_guard<std::mutex> held(p->lock);
        p->task = task;
        p->context = context;
        p->count = count;
        p->next.store(0);
        p->running = p->workers;
        ++p->generation;
    }
    p->wake.notify_all();
    p->drain();
    {
        std::unique_lock<std::mutex> held(p->lock);
        p->finished.wait(held, [&] { return p->running == 0; });
    }
    p->busy.unlock();
}

void membership_mask(const double *values, std::size_t count, double *out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const double v = values[i];
        out[i] = (std::isfinite(v) && v != 0.0) ? 1.0 : kNaN;
    }
}

void forward_return_rank(const double *open, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                         std::ptrdiff_t col_stride, double *out) {
    const std::size_t ranked = rows >= 2 ? rows - 2 : 0;
    std::fill(out + ranked * cols, out + rows * cols, kNaN);

    // Blocks of rows, one task each: the forward returns of the block first,
    // column by column (a column-major input is read along its columns while
    // the row-major output is written along its rows), then each row's rank.
    constexpr std::size_t kBlock = 64;
    const Grid in{open, row_stride, col_stride};
    auto block = [&](std::size_t b) {
        const std::size_t i0 = b * kBlock, i1 = std::min(ranked, i0 + kBlock);
        constexpr std::size_t kAhead = 8;  // columns whose values are fetched ahead
        for (std::size_t c = 0; c < cols; ++c) {
            if (c + kAhead < cols)
                for (std::size_t i = i0 + 1; i < i1 + 2; i += 8) __builtin_prefetch(in.data + static_cast<std::ptrdiff_t>(i) * row_stride +
                                       static_cast<std::ptrdiff_t>(c + kAhead) * col_stride);
            for (std::size_t i = i0; i < i1; ++i) out[i * cols + c] = div(in.at(i + 2, c), in.at(i + 1, c)) - 1.0;
        }
        if (cols <= 0x10000) {
            std::vector<std::uint64_t> packed, spare;
            std::vector<std::pair<double, std::uint32_t>> run;
            packed.reserve(cols);
            for (std::size_t i = i0; i < i1; ++i) rank_row_packed(out + i * cols, cols, packed, spare, run);
        } else {
            std::vector<std::pair<double, std::size_t>> present;
            present.reserve(cols);
            for (std::size_t i = i0; i < i1; ++i) rank_row_pairs(out + i * cols, cols, present);
        }
    };
    parallel_for((ranked + kBlock - 1) / kBlock, block);
}

namespace {

// Column c of base_matrices when every matrix is column-major and no row is
// dropped: each step is a plain loop over contiguous values that the
// compiler vectorises, the column's inputs staying in cache between steps.
void base_column(const BaseMatrixInputs &in, const BaseMatrixOutputs &out, std::size_t c) {
    const std::size_t n = in.rows;
    const auto column = [c](const auto &grid) { return grid.data + static_cast<std::ptrdiff_t>(c) * grid.col_stride; };
    const double *close = column(in.close);
    double *valid = column(out.valid), *prev = column(out.prev_close);
    for (std::size_t k = 0; k < n; ++k) valid[k] = close[k] * 0.0 + 1.0;
    prev[0] = kNaN;
    std::copy(close, close + n - 1, prev + 1);
    if (out.split.data) {
        const double *coef = column(in.split_coef);
        double *split = column(out.split);
        for (std::size_t k = 0; k < n; ++k) split[k] = mul(coef[k] / 10.0, valid[k]);
    }
    if (out.dividend.data) {
        const double *paid = column(in.dividend);
        double *dividend = column(out.dividend);
        for (std::size_t k = 0; k < n; ++k) dividend[k] = add(paid[k] / 10.0 * 0.9, valid[k] - 1.0);
    }
    const double *suspended = out.can_buy.data || out.cant_sell.data ? column(in.suspended) : nullptr;
    if (out.can_buy.data) {
        const double *limit = column(in.limit_up), *price = column(in.buy);
        bool *can_buy = column(out.can_buy);
        for (std::size_t k = 0; k < n; ++k) can_buy[k] = (limit[k] != price[k]) & (suspended[k] != 1.0);
    }
    if (out.cant_sell.data) {
        const double *limit = column(in.limit_down), *price = column(in.sell);
        bool *cant_sell = column(out.cant_sell);
        for (std::size_t k = 0; k < n; ++k) cant_sell[k] = (limit[k] == price[k]) | (suspended[k] == 1.0);
    }
}

bool every_row_kept(const std::int64_t *row_map, std::size_t rows) {
    for (std::size_t i = 0; i < rows; ++i)
        if (row_map[i] != static_cast<std::int64_t>(i)) return false;
    return true;
}

}  // namespace

void base_matrices(const BaseMatrixInputs &in, const BaseMatrixOutputs &out) {
    bool columns = out.valid.row_stride == 1 && out.prev_close.row_stride == 1 && in.close.row_stride == 1;
    if (out.split.data)
        columns = columns && out.split.row_stride == 1 && in.split_coef.row_stride == 1 &&
                  every_row_kept(in.split_row, in.rows);
    if (out.dividend.data)
        columns = columns && out.dividend.row_stride == 1 && in.dividend.row_stride == 1 &&
                  every_row_kept(in.dividend_row, in.rows);
    if (out.can_buy.data || out.cant_sell.data) columns = columns && in.suspended.row_stride == 1;
    if (out.can_buy.data)
        columns = columns && out.can_buy.row_stride == 1 && in.limit_up.row_stride == 1 && in.buy.row_stride == 1;
    if (out.cant_sell.data)
        columns = columns && out.cant_sell.row_stride == 1 && in.limit_down.row_stride == 1 &&
                  in.sell.row_stride == 1;
    if (columns && in.rows > 0) {
        constexpr std::size_t kColumns = 16;
        auto block = [&](std::size_t b) {
            for (std::size_t c = b * kColumns; c < std::min(in.cols, (b + 1) * kColumns); ++c) base_column(in, out, c);
        };
        parallel_for((in.cols + kColumns - 1) / kColumns, block);
        return;
    }

    const bool split = out.split.data, dividend = out.dividend.data;
    const bool can_buy = out.can_buy.data, cant_sell = out.cant_sell.data;
    auto cell = [&](std::size_t i, std::size_t c) {
        const double close = in.close.at(i, c);
        const double valid = close * 0.0 + 1.0;
        out.valid.at(i, c) = valid;
        out.prev_close.at(i, c) = i == 0 ? kNaN : in.close.at(i - 1, c);
        if (split && in.split_row[i] >= 0)
            out.split.at(static_cast<std::size_t>(in.split_row[i]), c) = mul(in.split_coef.at(i, c) / 10.0, valid);
        if (dividend && in.dividend_row[i] >= 0)
            out.dividend.at(static_cast<std::size_t>(in.dividend_row[i]), c) =
                add(in.dividend.at(i, c) / 10.0 * 0.9, valid - 1.0);
        if (can_buy || cant_sell) {
            const bool suspended = in.suspended.at(i, c) == 1.0;
            if (can_buy) out.can_buy.at(i, c) = !(in.limit_up.at(i, c) == in.buy.at(i, c)) && !suspended;
            if (cant_sell) out.cant_sell.at(i, c) = (in.limit_down.at(i, c) == in.sell.at(i, c)) || suspended;
        }
    };
    // Walk the cells in the order in which the outputs lie in memory, in
    // blocks of 64 columns (column-major outputs) or 64 rows (row-major).
    constexpr std::size_t kBlock = 64;
    const bool by_column = out.valid.row_stride == 1;
    const std::size_t outer = by_column ? in.cols : in.rows, inner = by_column ? in.rows : in.cols;
    auto block = [&](std::size_t b) {
        const std::size_t o1 = std::min(outer, (b + 1) * kBlock);
        for (std::size_t o = b * kBlock; o < o1; ++o)
            for (std::size_t k = 0; k < inner; ++k) by_column ? cell(k, o) : cell(o, k);
    };
    parallel_for((outer + kBlock - 1) / kBlock, block);
}

std::int64_t yyyymmdd_texts(const std::int64_t *stamps, std::size_t count_stamps, std::int64_t ticks_per_day,
                            const std::int64_t *codes, std::size_t n, std::uint8_t *validity, std::int64_t *offsets,
                            char *data) {
    constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
    // Each distinct stamp's text once (8 characters, or none when missing).
    std::vector<char> texts(count_stamps * 8);
    std::vector<bool> present(count_stamps);
    for (std::size_t k = 0; k < count_stamps; ++k) {
        if (stamps[k] == kMissing) continue;
        std::int64_t days = stamps[k] / ticks_per_day;
        if (stamps[k] % ticks_per_day < 0) --days;
        std::int64_t y;
        unsigned m, d;
        civil_from_days(days, y, m, d);
        if (y < 1000 || y > 9999) return -1;
        char *t = &texts[k * 8];
        for (int p = 3; p >= 0; --p, y /= 10) t[p] = static_cast<char>('0' + y % 10);
        t[4] = static_cast<char>('0' + m / 10);
        t[5] = static_cast<char>('0' + m % 10);
        t[6] = static_cast<char>('0' + d / 10);
        t[7] = static_cast<char>('0' + d % 10);
        present[k] = true;
    }
    std::memset(validity, 0, (n + 7) / 8);
    std::int64_t missing = 0, offset = 0;
    offsets[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t k = codes ? codes[i] : static_cast<std::int64_t>(i);
        if (k >= 0 && static_cast<std::size_t>(k) < count_stamps && present[static_cast<std::size_t>(k)]) {
            std::memcpy(data + offset, &texts[static_cast<std::size_t>(k) * 8], 8);
            offset += 8;
            validity[i / 8] = static_cast<std::uint8_t>(validity[i / 8] | (1u << (i % 8)));
        } else {
            ++missing;
        }
        offsets[i + 1] = offset;
    }
    return missing;
}

}  // namespace kx::core
