// HttpClient: construction, closing, headers and the plain request.
#include "http.h"

#include <string_view>

namespace kxhttp {

using namespace nb::literals;

namespace {

constexpr const char *kEmptyBaseUrl = "base_url 不能为空,请显式传入服务端地址";

// A timeout is anything with a float conversion (__float__ or __index__);
// other objects, None and text included, are a TypeError naming it.
double timeout_arg(nb::handle value) {
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        kx::raise_type_error("timeout", "float", value);
    }
    return result;
}

void init(nb::handle self, nb::handle access_key, nb::handle sign_secret, nb::handle base_url,
          nb::handle timeout) {
    kx::arg_str(access_key, "access_key");
    kx::arg_str(sign_secret, "sign_secret");
    kx::arg_str(base_url, "base_url");
    double seconds = timeout_arg(timeout);
    if (PyUnicode_GET_LENGTH(base_url.ptr()) == 0) {
        PyErr_SetString(PyExc_ValueError, kEmptyBaseUrl);
        throw nb::python_error();
    }
    nb::object stripped = base_url.attr("rstrip")("/");
    double stored = kMaxTimeout < seconds ? kMaxTimeout : seconds;

    self.attr("_access_key") = access_key;
    self.attr("_sign_secret") = sign_secret;
    self.attr("_base_url") = stripped;
    self.attr("_timeout") = nb::float_(stored);
    nb::object timeouts = ref(refs.httpx_timeout)(stored, "connect"_a = kConnectTimeout);
    self.attr("_client") =
        ref(refs.httpx_client)("base_url"_a = stripped, "timeout"_a = timeouts, "follow_redirects"_a = false);
}

void close(nb::handle self) { self.attr("_client").attr("close")(); }

nb::dict build_headers(nb::handle self, nb::handle method, nb::handle path, nb::handle body_bytes,
                       nb::handle params, nb::handle content_type) {
    kx::arg_str(method, "method");
    kx::arg_str(path, "path");
    kx::arg_bytes_or_none(body_bytes, "body_bytes");
    kx::arg_dict_or_none(params, "params");
    kx::arg_str_or_none(content_type, "content_type");

    nb::object secret = attr_of(self, names.sign_secret);
    PyObject *sign_args[] = {secret.ptr(), method.ptr(), path.ptr(), body_bytes.ptr(), params.ptr()};
    nb::object signature = checked(PyObject_Vectorcall(refs.sign_request, sign_args, 4, names.kw_params));
    nb::dict headers;
    if (PyDict_SetItem(headers.ptr(), names.api_key_header, attr_of(self, names.access_key).ptr()) != 0 ||
        PyDict_SetItem(headers.ptr(), names.sdk_version_header, get_sdk_version().ptr()) != 0 ||
        PyDict_Update(headers.ptr(), signature.ptr()) != 0) {
        throw nb::python_error();
    }
    if (!content_type.is_none() && PyUnicode_GET_LENGTH(content_type.ptr()) > 0) {
        if (PyDict_SetItem(headers.ptr(), names.content_type_header, content_type.ptr()) != 0) throw nb::python_error();
    }
    return headers;
}

// A new dict of the items of params in ascending key order, or None for None
// or an empty dict. Keys that cannot be ordered raise the sort's TypeError.
nb::object sorted_params_of(nb::handle params) {
    if (params.is_none() || PyDict_GET_SIZE(params.ptr()) == 0) return nb::none();
    nb::object items = nb::steal(PyDict_Items(params.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    if (PyList_Sort(items.ptr()) != 0) throw nb::python_error();
    nb::object ordered = nb::steal(PyDict_New());
    if (!ordered.is_valid()) throw nb::python_error();
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
        if (PyDict_SetItem(ordered.ptr(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) != 0) {
            throw nb::python_error();
        }
    }
    return ordered;
}

// The URL that carries the query: the signed form encoding of the sorted
// params, sent as the very same text. Handing the mapping to httpx instead
// would let it encode the query its own way (a bool as "true", where the
// signature covers "True"), and the service would reject the signature.
// A query already in path is kept in front, as httpx would merge it.
nb::object url_with_query(nb::handle path, nb::handle sorted_params) {
    if (sorted_params.is_none()) return nb::borrow(path);
    nb::str query = nb::str(ref(refs.urlencode)(sorted_params));
    nb::object head = nb::borrow(path);
    nb::object tail = nb::str("");
    Py_ssize_t hash = PyUnicode_FindChar(path.ptr(), '#', 0, PyUnicode_GET_LENGTH(path.ptr()), 1);
    if (hash == -2) throw nb::python_error();
    if (hash >= 0) {
        head = nb::steal(PyUnicode_Substring(path.ptr(), 0, hash));
        tail = nb::steal(PyUnicode_Substring(path.ptr(), hash, PyUnicode_GET_LENGTH(path.ptr())));
        if (!head.is_valid() || !tail.is_valid()) throw nb::python_error();
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(head.ptr());
    Py_ssize_t question = PyUnicode_FindChar(head.ptr(), '?', 0, length, 1);
    if (question == -2) throw nb::python_error();
    const char *separator = "?";
    if (question >= 0) {
        Py_UCS4 last = PyUnicode_READ_CHAR(head.ptr(), length - 1);
        separator = (last == '?' || last == '&') ? "" : "&";
    }
    return nb::str("{}{}{}{}").format(head, separator, query, tail);
}

// True for a path that httpx joins to a base URL by plain text concatenation:
// one leading "/" (two would start an authority), then only letters, digits
// and "-._~/", which httpx neither escapes nor reads as a query or fragment.
bool joins_as_text(nb::handle path) {
    PyObject *text = path.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length == 0 || !PyUnicode_IS_ASCII(text)) return false;
    const char *chars = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text));
    if (chars[0] != '/' || (length > 1 && chars[1] == '/')) return false;
    for (Py_ssize_t i = 1; i < length; ++i) {
        char c = chars[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (!plain) return false;
    }
    return true;
}

// The URL to hand to httpx for path. httpx joins a relative path to its base
// URL by parsing the path, then rebuilding and re-parsing the whole URL; for a
// plain path under a base URL without query or fragment the result is the
// text of the base URL (kept by httpx with a trailing "/" unless its path is
// empty) followed by path without its leading "/". Passing that absolute URL
// sends the very same request and spares the library one URL parse and
// rebuild per call. Every other path is left to httpx to join.
nb::object request_url(nb::handle client, nb::handle url) {
    if (!joins_as_text(url)) return nb::borrow(url);
    nb::object base = checked(PyObject_Str(attr_of(client, names.base_url).ptr()));
    // Only an absolute base (scheme and host): httpx joins to a relative one
    // and the joined text would be joined again.
    const char *text = PyUnicode_AsUTF8(base.ptr());
    if (!text) throw nb::python_error();
    std::string_view view(text);
    std::size_t host = view.rfind("https://", 0) == 0 ? 8 : view.rfind("http://", 0) == 0 ? 7 : 0;
    if (host == 0 || view.size() <= host || view[host] == '/') return nb::borrow(url);
    Py_ssize_t length = PyUnicode_GET_LENGTH(base.ptr());
    for (Py_UCS4 special : {U'?', U'#'}) {
        Py_ssize_t at = PyUnicode_FindChar(base.ptr(), special, 0, length, 1);
        if (at == -2) throw nb::python_error();
        if (at >= 0) return nb::borrow(url);
    }
    bool slash = PyUnicode_READ_CHAR(base.ptr(), length - 1) == '/';
    Py_ssize_t skip = slash ? 1 : 0;
    nb::object tail = nb::steal(PyUnicode_Substring(url.ptr(), skip, PyUnicode_GET_LENGTH(url.ptr())));
    if (!tail.is_valid()) throw nb::python_error();
    PyObject *joined = PyUnicode_Concat(base.ptr(), tail.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

nb::object request(nb::handle self, nb::handle method, nb::handle path, nb::handle params,
                   nb::handle json_body) {
    kx::arg_str(method, "method");
    kx::arg_str(path, "path");
    kx::arg_dict_or_none(params, "params");

    // Everything up to the headers runs before the guarded send: a failure
    // here propagates as it is and nothing goes out.
    nb::object body_bytes = json_body.is_none() ? nb::none() : nb::object(compact_json(json_body));
    nb::object sorted_params = sorted_params_of(params);
    PyObject *header_args[] = {self.ptr(), method.ptr(), path.ptr(), body_bytes.ptr(), sorted_params.ptr()};
    nb::object headers = checked(PyObject_VectorcallMethod(names.build_headers, header_args, 5, nullptr));

    try {
        nb::object client = attr_of(self, names.client);
        nb::object upper = checked(PyObject_CallMethodNoArgs(method.ptr(), names.upper));
        nb::object url = request_url(client, url_with_query(path, sorted_params));
        PyObject *send_args[] = {client.ptr(), upper.ptr(), url.ptr(), body_bytes.ptr(), headers.ptr()};
        nb::object response = checked(PyObject_VectorcallMethod(names.request, send_args, 3, names.kw_content_headers));
        PyObject *handle_args[] = {self.ptr(), response.ptr()};
        return checked(PyObject_VectorcallMethod(names.handle_response, handle_args, 2, nullptr));
    } catch (nb::python_error &error) {
        if (error.matches(ref(refs.status_error))) {
            nb::object mapped = self.attr("_map_http_error")(error.value());
            kx::raise_from(mapped, error.value());
        }
        if (is_network_error(error)) raise_network_error(error, "");
        throw;
    }
}

nb::object get(nb::handle self, nb::handle path, nb::handle params) {
    kx::arg_str(path, "path");
    PyObject *args[] = {self.ptr(), names.get, path.ptr(), params.ptr()};
    return checked(PyObject_VectorcallMethod(names.request, args, 3, names.kw_params));
}

nb::object post(nb::handle self, nb::handle path, nb::handle json_body, nb::handle params) {
    kx::arg_str(path, "path");
    return self.attr("request")("POST", path, "json_body"_a = json_body, "params"_a = params);
}

}  // namespace

nb::bytes compact_json(nb::handle body) {
    nb::object text = ref(refs.json_dumps)(body, "ensure_ascii"_a = false, "separators"_a = nb::make_tuple(",", ":"));
    PyObject *encoded = PyUnicode_AsUTF8String(text.ptr());
    if (!encoded) throw nb::python_error();
    return nb::steal<nb::bytes>(encoded);
}

nb::object get_sdk_version() {
    // `from . import __version__`, resolved against this module's globals.
    nb::object package = checked(PyImport_ImportModuleLevelObject(names.empty, refs.module_dict, nullptr, nullptr, 1));
    PyObject *version = PyObject_GetAttr(package.ptr(), names.version);
    if (!version) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        nb::object name = package.attr("__name__");
        nb::object file = nb::getattr(package, "__file__", nb::none());
        nb::str message = file.is_none()
                              ? nb::str("cannot import name '__version__' from '{}' (unknown location)").format(name)
                              : nb::str("cannot import name '__version__' from '{}' ({})").format(name, file);
        PyErr_SetImportError(message.ptr(), name.ptr(), file.ptr());
        throw nb::python_error();
    }
    nb::object result = nb::steal(version);
    if (!result.is_none() && !kx::is_exact_str(result)) kx::raise_type_error("__version__", "str", result);
    return result;
}

void register_client_methods(kx::ClassBody &cls) {
    cls.def({"__init__",
             {{"self"}, {"access_key", "str"}, {"sign_secret", "str"}, {"base_url", "str"},
              {"timeout", "float", kDefaultTimeout}},
             "None",
             R"doc(Hold the key pair, the base URL (a trailing "/" removed), the timeout in seconds (at most
MAX_TIMEOUT) and one httpx connection pool.)doc"},
            &init);
    cls.def({"close", {{"self"}}, "None", R"doc(Close the connection pool.)doc"}, &close);
    cls.def({"_build_headers",
             {{"self"}, {"method", "str"}, {"path", "str"}, {"body_bytes", "bytes | None"},
              {"params", "dict[str, Any] | None"}, {"*"}, {"content_type", "str | None", "'application/json'"}},
             "dict[str, str]",
             R"doc(Access key, package version, the three signature headers and the content type.)doc"},
            &build_headers);
    cls.def({"request",
             {{"self"}, {"method", "str"}, {"path", "str"}, {"*"}, {"params", "dict[str, Any] | None", "None"},
              {"json_body", "Any | None", "None"}},
             "Any",
             R"doc(Send one signed request (never retried) and return its data with the envelope removed.

path is joined to the base URL; params become the query; json_body is sent as compact UTF-8 JSON.)doc"},
            &request);
    cls.def({"get",
             {{"self"}, {"path", "str"}, {"*"}, {"params", "dict[str, Any] | None", "None"}},
             "Any",
             R"doc(Signed GET of path; returns the data with the envelope removed.)doc"},
            &get);
    cls.def({"post",
             {{"self"}, {"path", "str"}, {"*"}, {"json_body", "Any | None", "None"},
              {"params", "dict[str, Any] | None", "None"}},
             "Any",
             R"doc(Signed POST of a compact JSON body; returns the data with the envelope removed.)doc"},
            &post);
}

}  // namespace kxhttp
