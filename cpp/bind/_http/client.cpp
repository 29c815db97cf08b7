// HttpClient: construction, closing, headers and the plain request.
#include "http.h"

#include <optional>
#include <string_view>

#include <unistd.h>

#include "url_join.h"

namespace kx::http {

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
    nb::object timeouts = mod("httpx").attr("Timeout")(stored, "connect"_a = kConnectTimeout);
    self.attr("_client") =
        mod("httpx").attr("Client")("base_url"_a = stripped, "timeout"_a = timeouts, "follow_redirects"_a = false);
    self.attr("_client_pid") = nb::int_(static_cast<long>(getpid()));
    self.attr("_sent_urls") = nb::dict();
}

// close() in a forked child closes the child's own pool (made for the purpose
// when the child never sent anything), never the parent's connections.
void close(nb::handle self) { client_of_this_process(self).attr("close")(); }

nb::dict build_headers(nb::handle self, nb::handle method, nb::handle path, nb::handle body_bytes,
                       nb::handle params, nb::handle content_type) {
    kx::arg_str(method, "method");
    kx::arg_str(path, "path");
    kx::arg_bytes_or_none(body_bytes, "body_bytes");
    kx::arg_dict_or_none(params, "params");
    kx::arg_str_or_none(content_type, "content_type");

    nb::object signature =
        mod("sign_request")(self.attr("_sign_secret"), method, path, body_bytes, "params"_a = params);
    nb::dict headers;
    headers[kHeaderApiKey] = self.attr("_access_key");
    headers[kHeaderSdkVersion] = get_sdk_version();
    if (PyDict_Update(headers.ptr(), signature.ptr()) != 0) throw nb::python_error();
    if (!content_type.is_none() && PyUnicode_GET_LENGTH(content_type.ptr()) > 0) headers["Content-Type"] = content_type;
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
    nb::str query = nb::str(mod("urlencode")(sorted_params));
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

// The base URL and path joined as text where that gives what httpx's own
// join gives (url_join.h); an invalid object where only httpx can join them.
nb::object joined_url_text(nb::handle base_url, nb::handle url) {
    // Only ASCII paths join as text, and the data of an ASCII str is its
    // UTF-8 text.
    PyObject *path = url.ptr();
    if (!PyUnicode_IS_ASCII(path)) return nb::object();
    std::string_view path_text(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(path)),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(path)));
    // The path is judged first: other paths never pay for the base URL's text.
    if (!kx::core::joins_as_text(path_text)) return nb::object();
    nb::object base = checked(PyObject_Str(base_url.ptr()));  // text of the httpx URL
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(base.ptr(), &size);
    if (!text) throw nb::python_error();
    std::optional<std::size_t> from =
        kx::core::text_join_offset(std::string_view(text, static_cast<std::size_t>(size)), path_text);
    if (!from) return nb::object();
    nb::object tail = checked(PyUnicode_Substring(path, static_cast<Py_ssize_t>(*from), PyUnicode_GET_LENGTH(path)));
    return checked(PyUnicode_Concat(base.ptr(), tail.ptr()));
}

// At most this many URLs are kept per client; the service's resources are a
// few fixed paths, so the table only fills when callers vary the path itself.
constexpr Py_ssize_t kSentUrlsKept = 64;

// What to hand to httpx for url (path and query): the httpx URL of the base
// URL and url joined as text where that gives what httpx's own join gives,
// else url itself for httpx to join. httpx parses a URL text anew on every
// request, which costs more than the signing; the parsed URL of a path is
// kept in the client's `_sent_urls` beside the base URL it was joined to, and
// serves while the httpx client keeps that same base URL object (a forked
// child's own client, or a base URL set anew, has another).
nb::object request_url(nb::handle self, nb::handle client, nb::handle url) {
    nb::object base_url = client.attr("base_url");
    nb::object kept = nb::getattr(self, "_sent_urls", nb::none());
    bool keeps = PyDict_CheckExact(kept.ptr());
    if (keeps) {
        PyObject *entry = PyDict_GetItemWithError(kept.ptr(), url.ptr());  // borrowed
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        if (entry && PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2 &&
            PyTuple_GET_ITEM(entry, 0) == base_url.ptr())
            return nb::borrow(PyTuple_GET_ITEM(entry, 1));
    }
    nb::object text = joined_url_text(base_url, url);
    if (!text.is_valid()) return nb::borrow(url);
    nb::object parsed = mod("httpx").attr("URL")(text);
    if (keeps) {
        if (PyDict_GET_SIZE(kept.ptr()) >= kSentUrlsKept) PyDict_Clear(kept.ptr());
        if (PyDict_SetItem(kept.ptr(), url.ptr(), nb::make_tuple(base_url, parsed).ptr()) != 0) throw nb::python_error();
    }
    return parsed;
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
    nb::object headers = self.attr("_build_headers")(method, path, body_bytes, sorted_params);

    try {
        nb::object client = client_of_this_process(self);
        nb::object url = request_url(self, client, url_with_query(path, sorted_params));
        nb::object response =
            client.attr("request")(method.attr("upper")(), url, "content"_a = body_bytes, "headers"_a = headers);
        return self.attr("_handle_response")(response);
    } catch (nb::python_error &error) {
        if (error.matches(mod("httpx").attr("HTTPStatusError"))) {
            nb::object mapped = self.attr("_map_http_error")(error.value());
            kx::raise_from(mapped, error.value());
        }
        if (is_network_error(error)) raise_network_error(error, "");
        throw;
    }
}

nb::object get(nb::handle self, nb::handle path, nb::handle params) {
    kx::arg_str(path, "path");
    return self.attr("request")("GET", path, "params"_a = params);
}

nb::object post(nb::handle self, nb::handle path, nb::handle json_body, nb::handle params) {
    kx::arg_str(path, "path");
    return self.attr("request")("POST", path, "json_body"_a = json_body, "params"_a = params);
}

}  // namespace

nb::object client_of_this_process(nb::handle self) {
    long pid = static_cast<long>(getpid());
    auto owned_here = [&] {
        nb::object owner = self.attr("_client_pid");
        long owner_pid = PyLong_AsLong(owner.ptr());
        if (owner_pid == -1 && PyErr_Occurred()) throw nb::python_error();
        return owner_pid == pid;
    };
    if (owned_here()) return self.attr("_client");

    // A forked child: the httpx client and its pooled connections belong to
    // the parent, and a keep-alive socket shared by two processes would hand
    // each the other's answers. The child sends through a client of its own
    // with the inherited one's settings. The inherited client stays open and
    // unused for the rest of the process: closing it would run httpx's
    // shutdown on connections that are the parent's, and letting it be
    // collected would close this process's copies of their sockets, neither
    // of which is the child's to do; the list keeps it alive beyond this
    // HttpClient. A client that was already closed holds no connections and
    // is kept: it stays closed.
    nb::object inherited = self.attr("_client");
    nb::object own = inherited;
    if (!truthy(inherited.attr("is_closed"))) {
        own = mod("httpx").attr("Client")(
            "base_url"_a = inherited.attr("base_url"), "timeout"_a = inherited.attr("timeout"),
            "follow_redirects"_a = inherited.attr("follow_redirects"), "headers"_a = inherited.attr("headers"),
            "event_hooks"_a = inherited.attr("event_hooks"));
    }
    // Making the client ran Python code: another thread of this process may
    // have taken its own client meanwhile. Then that one serves, and ours,
    // never used, is closed. From here to the two stores no Python code runs.
    if (owned_here()) {
        if (!own.is(inherited)) own.attr("close")();
        return self.attr("_client");
    }
    if (!own.is(inherited)) mod("_INHERITED_CLIENTS").attr("append")(inherited);
    self.attr("_client") = own;
    self.attr("_client_pid") = nb::int_(pid);
    return own;
}

nb::bytes compact_json(nb::handle body) {
    nb::object text = mod("json").attr("dumps")(body, "ensure_ascii"_a = false, "separators"_a = nb::make_tuple(",", ":"));
    PyObject *encoded = PyUnicode_AsUTF8String(text.ptr());
    if (!encoded) throw nb::python_error();
    return nb::steal<nb::bytes>(encoded);
}

nb::object get_sdk_version() {
    // `from . import __version__`, resolved against this module's globals.
    nb::object package = checked(PyImport_ImportModuleLevelObject(nb::str("").ptr(), mod.dict(), nullptr, nullptr, 1));
    PyObject *version = PyObject_GetAttrString(package.ptr(), "__version__");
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
MAX_TIMEOUT) and one httpx connection pool. A forked child that uses the client sends through a pool
of its own; the parent's connections stay the parent's.)doc"},
            &init);
    cls.def({"close", {{"self"}}, "None",
             R"doc(Close the connection pool (in a forked child: the child's own, never the parent's).)doc"},
            &close);
    cls.def({"_build_headers",
             {{"self"}, {"method", "str"}, {"path", "str"}, {"body_bytes", "bytes | None"},
              {"params", "dict[str, Any] | None"}, {kx::kw_only, "content_type", "str | None", "application/json"}},
             "dict[str, str]",
             R"doc(Access key, package version, the three signature headers and the content type.)doc"},
            &build_headers);
    cls.def({"request",
             {{"self"}, {"method", "str"}, {"path", "str"}, {kx::kw_only, "params", "dict[str, Any] | None", kx::none},
              {"json_body", "Any | None", kx::none}},
             "Any",
             R"doc(Send one signed request (never retried) and return its data with the envelope removed.

path is joined to the base URL; params become the query; json_body is sent as compact UTF-8 JSON.
A redirect is not followed: it raises KestrixError naming its status and Location. A success body
that is not whole JSON (cut, or in a content coding that cannot be decoded) raises NetworkError.)doc"},
            &request);
    cls.def({"get",
             {{"self"}, {"path", "str"}, {kx::kw_only, "params", "dict[str, Any] | None", kx::none}},
             "Any",
             R"doc(Signed GET of path; returns the data with the envelope removed.)doc"},
            &get);
    cls.def({"post",
             {{"self"}, {"path", "str"}, {kx::kw_only, "json_body", "Any | None", kx::none},
              {"params", "dict[str, Any] | None", kx::none}},
             "Any",
             R"doc(Signed POST of a compact JSON body; returns the data with the envelope removed.)doc"},
            &post);
}

}  // namespace kx::http
