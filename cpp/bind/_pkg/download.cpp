// The benchmark package download: one signed request for the package's
// address, then a plain GET of the archive into the part file (resuming from
// its size), then the safe unpack. Nothing is retried, except that a part
// file that cannot be continued is dropped and the package asked for afresh
// once within the same call.
#include "pkg.h"
#include "services.h"

#include <string>
#include <string_view>

namespace kx::pkg {

using namespace nb::literals;

namespace {

constexpr const char *kNoAddress = "服务端未返回有效的回测基准数据下载地址";
constexpr const char *kUnsupportedFormat = "不支持的回测基准数据包格式: ";
constexpr const char *kStatusFailure = "下载回测基准数据失败: HTTP ";
constexpr const char *kNetworkFailure = "下载回测基准数据失败: 网络错误";
constexpr const char *kStartMessage = "开始下载回测基准数据包";
constexpr const char *kDoneMessage = "回测基准数据包下载完成";
constexpr const char *kBarLabel = "下载基准数据";
constexpr const char *kBarFormat = "{desc} {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{rate_fmt}]";
constexpr long kPartialContent = 206;
constexpr long kRangeNotSatisfiable = 416;

[[noreturn]] void raise_network_error(nb::handle message, const nb::python_error &error) {
    nb::object instance = global("NetworkError")(message, "cause"_a = error.value());
    kx::raise_from(instance, error.value());
}

// The first byte position of a "Content-Range" value of a satisfied byte
// range ("bytes 5-99/100" or "bytes 5-99/*"); -1 for anything else.
long long content_range_start(std::string_view value) {
    constexpr std::string_view kUnit = "bytes";
    auto digits = [&](size_t &at, long long *number) {
        size_t begin = at;
        long long n = 0;
        for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
            if (at - begin >= 18) return false;  // beyond any file size
            n = n * 10 + (value[at] - '0');
        }
        if (number) *number = n;
        return at > begin;
    };
    if (value.size() <= kUnit.size()) return -1;
    for (size_t i = 0; i < kUnit.size(); ++i)
        if ((value[i] | 0x20) != kUnit[i]) return -1;  // the unit is case-insensitive
    size_t at = kUnit.size();
    if (value[at] != ' ') return -1;
    while (at < value.size() && value[at] == ' ') ++at;
    long long first = 0, last = 0;
    if (!digits(at, &first) || at >= value.size() || value[at++] != '-') return -1;
    if (!digits(at, &last) || last < first || at >= value.size() || value[at++] != '/') return -1;
    if (at < value.size() && value[at] == '*') return at + 1 == value.size() ? first : -1;
    long long total = 0;
    if (!digits(at, &total) || at != value.size() || total <= last) return -1;
    return first;
}

// What became of one request of the transfer.
enum class Transfer { received, start_afresh };

// The body of the transfer, run while the streamed response is open.
//
// A resumed request is only ever appended where the server says its answer
// starts at the asked byte. A 416 to a resumed request (the part file is
// already as long as the package, or longer: a complete archive that failed
// to unpack earlier, or a package replaced by a shorter one) and a 206 that
// starts elsewhere (appending it would leave a gap or an overlap in the
// archive) both ask for the whole package again instead.
Transfer receive(nb::handle response, nb::handle dest, long long resume_from) {
    long status = kx::cast_or_raise<long>(response.attr("status_code"), "status_code", "int");
    if (resume_from > 0 && status == kRangeNotSatisfiable) return Transfer::start_afresh;
    response.attr("raise_for_status")();  // before the part file is opened
    bool resumed = status == kPartialContent;
    if (resumed) {
        nb::object range = response.attr("headers").attr("get")("Content-Range", "");
        long long start = PyUnicode_Check(range.ptr()) ? content_range_start(kx::utf8_view(range)) : -1;
        if (start != resume_from) {
            if (resume_from > 0) return Transfer::start_afresh;
            // Already a request for the whole package: the answer is unusable.
            nb::object message = nb::str("Content-Range {!r} of a 206 answer does not start at byte 0")
                                     .format(range);
            nb::object error = global("httpx").attr("HTTPStatusError")(
                message, "request"_a = response.attr("request"), "response"_a = response);
            raise_instance(error);
        }
    }
    nb::object already = nb::int_(resumed ? resume_from : 0);
    nb::object length = response.attr("headers").attr("get")("Content-Length");
    nb::object int_type = nb::borrow(reinterpret_cast<PyObject *>(&PyLong_Type));
    nb::object remaining = truthy(length) ? int_type(length) : nb::int_(0);
    nb::object total = truthy(remaining) ? nb::object(already + remaining) : nb::none();

    nb::object open = nb::module_::import_("builtins").attr("open");
    kx::with_context(open(dest, resumed ? "ab" : "wb"), [&](nb::handle file) {
        nb::dict options;
        options["total"] = total;
        options["initial"] = already;
        options["unit"] = "B";
        options["unit_scale"] = true;
        options["unit_divisor"] = 1024;
        options["desc"] = kBarLabel;
        options["bar_format"] = kBarFormat;
        options["mininterval"] = 1.0;
        // The bar draws on the standard error stream. A process started
        // without one (fd 2 closed by a scheduler or service manager) has
        // sys.stderr None, on which tqdm fails at its first write: there is
        // nothing to draw on, so the download goes on without a bar.
        if (nb::module_::import_("sys").attr("stderr").is_none()) options["disable"] = true;
        nb::object bar = global("tqdm").attr("tqdm")(**options);
        kx::with_context(bar, [&](nb::handle progress) {
            nb::object write = file.attr("write");
            nb::object update = progress.attr("update");
            nb::object chunks = response.attr("iter_bytes")("chunk_size"_a = global("_DOWNLOAD_CHUNK_SIZE"));
            for (nb::handle chunk : chunks) {
                write(chunk);
                update(nb::len(chunk));
            }
        });
    });
    return Transfer::received;
}

// One GET of `url` into `dest` from `resume_from`, inside the error mapping.
Transfer request_once(nb::handle url, nb::handle dest, long long resume_from) {
    nb::dict headers;
    if (resume_from > 0) {
        std::string range = "bytes=" + std::to_string(resume_from) + "-";
        headers["Range"] = nb::str(range.c_str(), range.size());
    }
    nb::object httpx = global("httpx");
    Transfer outcome = Transfer::received;
    try {
        nb::object stream = httpx.attr("stream")("GET", url, "headers"_a = headers,
                                                 "timeout"_a = global("_DOWNLOAD_TIMEOUT"),
                                                 "follow_redirects"_a = true);
        kx::with_context(stream, [&](nb::handle response) { outcome = receive(response, dest, resume_from); });
    } catch (nb::python_error &error) {
        if (error.matches(httpx.attr("HTTPStatusError"))) {
            nb::object code = error.value().attr("response").attr("status_code");
            nb::str status(nb::handle{code});  // str() of the code, as decimal text
            raise_network_error(nb::str(kStatusFailure) + status, error);
        }
        if (error.matches(httpx.attr("HTTPError"))) raise_network_error(nb::str(kNetworkFailure), error);
        throw;
    }
    return outcome;
}

void stream_download(nb::handle url, nb::handle dest) {
    kx::arg_str(url, "url");
    long long resume_from = 0;
    if (truthy(dest.attr("exists")())) {
        resume_from = kx::cast_or_raise<long long>(dest.attr("stat")().attr("st_size"), "st_size", "int");
    }
    if (request_once(url, dest, resume_from) == Transfer::received) return;
    // The part file cannot be continued: drop it and ask once for the whole
    // package (a request without "Range" never asks to start afresh again).
    dest.attr("unlink")("missing_ok"_a = true);
    request_once(url, dest, 0);
}

// A member of the metadata answer as stripped text; `fallback` when absent.
// A member that is not text is no address or type: KestrixError `message`,
// followed by the member when `show` is set.
nb::object stripped_member(nb::handle members, const char *name, nb::handle fallback, const char *message,
                           bool show) {
    nb::object value = members.attr("get")(name, fallback);
    if (!PyUnicode_Check(value.ptr())) {
        raise_instance(global("KestrixError")(show ? nb::str(message) + nb::str(value) : nb::str(message)));
    }
    return value.attr("strip")();
}

nb::object download_benchmark_package(nb::handle http, nb::handle store_dir) {
    nb::object meta = http.attr("get")(global("_BENCHMARK_DATA_PATH"));
    nb::object members = truthy(meta) ? meta : nb::dict();
    if (!PyDict_Check(members.ptr())) kx::services::raise_unexpected_answer("下载信息对象", meta);

    nb::object url = stripped_member(members, "download_url", nb::str(""), kNoAddress, false);
    if (!truthy(url)) raise_instance(global("KestrixError")(kNoAddress));
    nb::object zip_type = global("_CONTENT_TYPE_ZIP");
    nb::object content_type = stripped_member(members, "content_type", zip_type, kUnsupportedFormat, true);
    if (!truthy(content_type)) content_type = zip_type;
    if (content_type.not_equal(zip_type)) {
        raise_instance(global("KestrixError")(nb::str(kUnsupportedFormat) + content_type));
    }

    nb::object store = global("pathlib").attr("Path")(store_dir).attr("expanduser")();
    store.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::object temp_dir = store.attr("parent") / global("_TEMP_DIR_NAME");
    temp_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::object part_file = temp_dir / global("_PART_FILE_NAME");

    nb::object logger = global("logger");
    logger.attr("info")(kStartMessage);
    global("_stream_download")(url, part_file);
    try {
        global("_extract_zip")(part_file, store);
    } catch (...) {
        // An archive that failed to unpack is no base to resume from: the next
        // call downloads it afresh. The unpack's own error is what the caller
        // gets, also when the part file cannot be removed.
        try {
            part_file.attr("unlink")("missing_ok"_a = true);
        } catch (nb::python_error &) {
        }
        throw;
    }
    part_file.attr("unlink")("missing_ok"_a = true);
    logger.attr("info")(kDoneMessage);
    return store;
}

}  // namespace

void register_download(nb::module_ &m) {
    kx::def(m,
            {"download_benchmark_package", {{"http", "HttpClient"}, {"store_dir", "str | os.PathLike[str]"}}, "Path",
             R"doc(Download the benchmark data package and unpack it into `store_dir`.

Asks the service for the package's address with one signed GET through `http`, downloads the zip
archive with a plain GET into "temp/benchmark.part" beside the store directory, resuming from the
bytes an earlier interrupted call left there, unpacks it safely and deletes the part file. The
update is all or nothing and happens inside the store directory, touching only the names the
archive brings (files, folders and mounts of it that the package does not name stay as they are):
a failed unpack, or one killed before the package's files move into place, leaves the old package,
and one killed while they move is finished by the next process that opens the store. A package
whose archive holds its files in one folder lands with them at the top of the store directory, as a
flat one does. A leading "~" of `store_dir` is expanded; the result is the store directory, which
loads as the package. A failed
transfer raises NetworkError and keeps the part file for the next call; a failed unpack deletes
it, so that the next call downloads the package afresh.)doc"},
            &download_benchmark_package);
    kx::def(m,
            {"_stream_download", {{"url", "str"}, {"dest", "Path"}}, "None",
             R"doc(Download `url` into the file `dest`, asking for the rest from the size `dest` already has.

A 206 answer that starts at that byte is appended ("Range" resume), any other success rewrites the
file from the start; an error status leaves it untouched. When the rest cannot be had (416, or a
206 that starts elsewhere) the file is dropped and the whole package is asked for once more.
Failures of the transfer raise NetworkError.)doc"},
            &stream_download);
}

}  // namespace kx::pkg
