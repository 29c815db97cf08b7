// Module body of kestrix._http: imports, constants, and the HttpClient class.
#include "http.h"

#include <cstdlib>

namespace kx::http {

Refs refs;
Names names;

nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}


namespace {

PyObject *keep(nb::handle obj) { return nb::borrow(obj).release().ptr(); }

PyObject *intern(const char *text) { return checked(PyUnicode_InternFromString(text)).release().ptr(); }

}  // namespace

}  // namespace kx::http

NB_MODULE(_http, m) {
    using namespace kx::http;

    nb::module_ json = nb::module_::import_("json");
    nb::module_ httpx = nb::module_::import_("httpx");
    nb::module_ exceptions = nb::module_::import_("kestrix.exceptions");
    nb::object sign_request = nb::module_::import_("kestrix._signer").attr("sign_request");
    nb::module_ re = nb::module_::import_("re");

    m.attr("json") = json;
    m.attr("Iterator") = nb::module_::import_("collections.abc").attr("Iterator");
    m.attr("contextmanager") = nb::module_::import_("contextlib").attr("contextmanager");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("Any") = nb::module_::import_("typing").attr("Any");
    m.attr("httpx") = httpx;
    m.attr("sign_request") = sign_request;
    const struct {
        const char *name;
        PyObject **slot;
    } package_exceptions[] = {
        {"ApiKeyRateLimitError", &refs.rate_limit_error}, {"ApiKeyRevokedError", &refs.revoked_error},
        {"AuthError", &refs.auth_error},                   {"IpNotAllowedError", &refs.ip_error},
        {"NetworkError", &refs.network_error},             {"KestrixError", &refs.kestrix_error},
        {"QuotaExceededError", &refs.quota_error},         {"SDKVersionError", &refs.sdk_version_error},
        {"SignatureError", &refs.signature_error},
    };
    for (const auto &entry : package_exceptions) {
        nb::object cls = exceptions.attr(entry.name);
        m.attr(entry.name) = cls;
        *entry.slot = keep(cls);
    }

    m.attr("DEFAULT_TIMEOUT") = kDefaultTimeout;
    m.attr("MAX_TIMEOUT") = kMaxTimeout;
    m.attr("SDK_VERSION_STATUS") = kSdkVersionStatus;
    m.attr("STREAM_CHUNK_SIZE") = kStreamChunkSize;
    m.attr("HEADER_API_KEY") = kHeaderApiKey;
    m.attr("HEADER_SDK_VERSION") = kHeaderSdkVersion;
    m.attr("HEADER_ESTIMATED_BYTES") = kHeaderEstimatedBytes;
    m.attr("HEADER_ROW_COUNT") = kHeaderRowCount;
    m.attr("API_VERSION") = "v1";
    m.attr("API_PREFIX") = "/api/v1";

    refs.module_dict = keep(m.attr("__dict__"));
    refs.json_dumps = keep(json.attr("dumps"));
    refs.json_decode_error = keep(json.attr("JSONDecodeError"));
    refs.httpx_client = keep(httpx.attr("Client"));
    refs.httpx_timeout = keep(httpx.attr("Timeout"));
    refs.status_error = keep(httpx.attr("HTTPStatusError"));
    refs.network_errors = keep(nb::make_tuple(httpx.attr("ConnectError"), httpx.attr("TimeoutException"),
                                              httpx.attr("ReadError"), httpx.attr("RemoteProtocolError"),
                                              httpx.attr("ProxyError")));
    refs.sign_request = keep(sign_request);
    // A URL with a query shrinks to its path; then scheme and authority of
    // every remaining URL go.
    refs.re_query_url = keep(re.attr("compile")(R"((https?://[^\s]+?)\?[^\s]*)"));
    refs.re_authority = keep(re.attr("compile")(R"(https?://[^/\s]+)"));
    nb::module_ parse = nb::module_::import_("urllib.parse");
    refs.urlparse = keep(parse.attr("urlparse"));
    refs.urlencode = keep(parse.attr("urlencode"));
    refs.stream_chunk_size = keep(nb::int_(kStreamChunkSize));

    names.request = intern("request");
    names.build_headers = intern("_build_headers");
    names.client = intern("_client");
    names.handle_response = intern("_handle_response");
    names.sign_secret = intern("_sign_secret");
    names.access_key = intern("_access_key");
    names.base_url = intern("base_url");
    names.upper = intern("upper");
    names.status_code = intern("status_code");
    names.json = intern("json");
    names.code = intern("code");
    names.data = intern("data");
    names.items = intern("items");
    names.total = intern("total");
    names.version = intern("__version__");
    names.empty = intern("");
    names.get = intern("GET");
    names.api_key_header = intern(kHeaderApiKey);
    names.sdk_version_header = intern(kHeaderSdkVersion);
    names.content_type_header = intern("Content-Type");

    register_module_functions(m);

    // HttpClient is a plain class: methods in the order of its body.
    kx::ClassBody cls(m, "HttpClient");
    register_client_methods(cls);
    register_stream_methods(m, cls);
    register_response_methods(cls);
    cls.make(nb::tuple(),
                   "Signed client of the data service over one httpx connection pool.\n\n"
                   "Every request is sent once and never retried: requests consume quota and carry a "
                   "one-time nonce.");
}
