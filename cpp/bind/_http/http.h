// kestrix._http: the one gateway between the package and the data service.
//
// HttpClient is a plain Python class (built with type() in module.cpp) whose
// methods are the C++ functions of client.cpp, response.cpp and stream.cpp.
// Methods reach each other through attribute lookup on self, so a subclass or
// an instance may replace any of them.
#pragma once

#include "conventions.h"
#include "function.h"

#include <Python.h>

namespace kx::http {

namespace nb = nanobind;

// Strong references taken once when the module is loaded and never released:
// they must outlive every call, and a reference held by a C++ global would be
// released after the interpreter has gone (so they are deliberately leaked).
struct Refs {
    PyObject *module_dict = nullptr;        // globals of the relative version import
    PyObject *json_dumps = nullptr;         // json.dumps
    PyObject *json_decode_error = nullptr;  // json.JSONDecodeError
    PyObject *httpx_client = nullptr;       // httpx.Client
    PyObject *httpx_timeout = nullptr;      // httpx.Timeout
    PyObject *status_error = nullptr;       // httpx.HTTPStatusError
    PyObject *network_errors = nullptr;     // tuple of the five network error types
    PyObject *sign_request = nullptr;       // kestrix._signer.sign_request
    PyObject *re_query_url = nullptr;       // compiled pattern of a URL with a query
    PyObject *re_authority = nullptr;       // compiled pattern of scheme + authority
    PyObject *query_url_to_path = nullptr;  // replacement function for re_query_url
    PyObject *urlparse = nullptr;           // urllib.parse.urlparse
    PyObject *urlencode = nullptr;          // urllib.parse.urlencode
    PyObject *stream_chunk_size = nullptr;  // int STREAM_CHUNK_SIZE
    // Package exceptions.
    PyObject *kestrix_error = nullptr;
    PyObject *auth_error = nullptr;
    PyObject *signature_error = nullptr;
    PyObject *quota_error = nullptr;
    PyObject *sdk_version_error = nullptr;
    PyObject *network_error = nullptr;
    PyObject *revoked_error = nullptr;
    PyObject *ip_error = nullptr;
    PyObject *rate_limit_error = nullptr;
};

extern Refs refs;

// Names used by every plain request, interned once when the module is loaded
// (leaked for the same reason as Refs).
struct Names {
    PyObject *request = nullptr, *build_headers = nullptr, *client = nullptr, *handle_response = nullptr;
    PyObject *sign_secret = nullptr, *access_key = nullptr, *base_url = nullptr, *upper = nullptr;
    PyObject *status_code = nullptr, *json = nullptr, *code = nullptr, *data = nullptr, *items = nullptr;
    PyObject *total = nullptr, *version = nullptr, *empty = nullptr, *get = nullptr;
    PyObject *api_key_header = nullptr, *sdk_version_header = nullptr, *content_type_header = nullptr;
};

extern Names names;

// Take ownership of the result of a C API call that returns a new reference
// or NULL with an exception set.
nb::object checked(PyObject *result);

inline nb::handle ref(PyObject *obj) { return nb::handle(obj); }

// Default request timeout in seconds.
constexpr double kDefaultTimeout = 60.0;
constexpr double kMaxTimeout = 60.0;
constexpr double kConnectTimeout = 10.0;
constexpr long kSdkVersionStatus = 426;
constexpr long kStreamChunkSize = 65536;
constexpr const char *kHeaderApiKey = "X-Api-Key";
constexpr const char *kHeaderSdkVersion = "X-Sdk-Version";
constexpr const char *kHeaderEstimatedBytes = "X-Estimated-Bytes";
constexpr const char *kHeaderRowCount = "X-Row-Count";
constexpr const char *kStreamFailurePrefix = "流式请求失败(不自动重试,见 stream_post docstring): ";

// Compact UTF-8 JSON of a request body: no blanks between tokens, non-ASCII
// characters as themselves, members in the mapping's own order.
nb::bytes compact_json(nb::handle body);

// The package version, looked up in the package root at every call.
nb::object get_sdk_version();

// "网络请求失败 (<class>): <text without host or query>".
nb::str redact_network_error(nb::handle exc);

// The HTTP status of a response as a C long.
long status_of(nb::handle response);

// True when the pending error is one of the five network failure types.
bool is_network_error(const nb::python_error &error);

// raise NetworkError(prefix + redacted text, cause=error) from error.
[[noreturn]] void raise_network_error(const nb::python_error &error, const char *prefix);

// Class-body builders: each adds its methods to the namespace of HttpClient,
// in the order the class lists them.
void register_client_methods(kx::ClassBody &cls);
void register_stream_methods(nb::module_ &m, kx::ClassBody &cls);
void register_response_methods(kx::ClassBody &cls);
void register_module_functions(nb::module_ &m);

using kx::raise_instance;
using kx::truthy;

}  // namespace kx::http
