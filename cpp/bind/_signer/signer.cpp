// kestrix._signer: the timestamp, nonce and HMAC-SHA256 signature headers of a
// service request. Hashing, HMAC, randomness and URL rules come from the
// interpreter's own hashlib, hmac, secrets and urllib.parse, so the canonical
// string is built exactly as the service rebuilds it.
#include "conventions.h"
#include "function.h"

#include <Python.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The module's bound names (hashlib, hmac, secrets, time, urlparse,
// urlencode) are looked up in its globals at every call, as a Python module's
// functions would; nothing else is kept between calls.
kx::ModuleNamespace module_attr;

// Bytes of randomness in a nonce (64 hex digits).
constexpr int kNonceBytes = 32;

nb::object call(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// The body-hash field: empty text for no body or an empty body (not the digest
// of empty input), else the SHA-256 hex digest of the bytes.
nb::str body_hash_of(nb::handle body) {
    if (body.is_none() || PyBytes_GET_SIZE(body.ptr()) == 0) return nb::str("");
    nb::object digest = module_attr("hashlib").attr("sha256")(body);
    return nb::str(digest.attr("hexdigest")());
}

// The signing secret encoded as UTF-8. A secret that UTF-8 cannot encode (a
// lone surrogate) raises UnicodeEncodeError, whose `object` would otherwise
// carry the whole secret into tracebacks and logs: raise the same error with
// every character masked except the ones it could not encode.
nb::object secret_bytes(nb::handle secret) {
    try {
        return call(PyUnicode_AsUTF8String(secret.ptr()));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_UnicodeEncodeError)) throw;
        nb::object exc = nb::borrow(error.value());
        Py_ssize_t start = nb::cast<Py_ssize_t>(exc.attr("start"));
        Py_ssize_t end = nb::cast<Py_ssize_t>(exc.attr("end"));
        Py_ssize_t length = PyUnicode_GET_LENGTH(secret.ptr());
        if (start < 0 || end > length || start > end) throw;
        nb::object failed = nb::steal(PyUnicode_Substring(secret.ptr(), start, end));
        if (!failed.is_valid()) throw nb::python_error();
        nb::str mask("*");
        nb::object masked = mask * nb::int_(start) + failed + mask * nb::int_(length - end);
        nb::object replacement =
            nb::handle(PyExc_UnicodeEncodeError)(exc.attr("encoding"), masked, start, end, exc.attr("reason"));
        PyErr_SetObject(PyExc_UnicodeEncodeError, replacement.ptr());
        throw nb::python_error();
    }
}

nb::str body_hash(nb::handle body) {
    kx::arg_bytes_or_none(body, "body");
    return body_hash_of(body);
}

nb::dict sign_request(nb::handle sign_secret, nb::handle method, nb::handle path, nb::handle body,
                      nb::handle params) {
    kx::arg_str(sign_secret, "sign_secret");
    kx::arg_str(method, "method");
    kx::arg_str(path, "path");
    kx::arg_bytes_or_none(body, "body");
    kx::arg_dict_or_none(params, "params");

    nb::object parsed = module_attr("urlparse")(path);
    nb::object path_field = parsed.attr("path");
    if (PyObject_Length(path_field.ptr()) == 0) path_field = nb::str("/");
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object query_field = parsed.attr("query");
    if (!params.is_none() && PyDict_GET_SIZE(params.ptr()) > 0) {
        nb::object ordered = call(PyDict_Items(params.ptr()));
        if (PyList_Sort(ordered.ptr()) < 0) throw nb::python_error();
        query_field = module_attr("urlencode")(ordered);
    }

    nb::object now = module_attr("time").attr("time")();
    nb::str timestamp{nb::int_(now)};
    nb::str nonce(module_attr("secrets").attr("token_hex")(kNonceBytes));
    nb::str hash_field = body_hash_of(body);

    nb::object fields = call(PyList_New(6));
    PyObject *parts[6] = {
        method.attr("upper")().release().ptr(),
        path_field.release().ptr(),
        query_field.release().ptr(),
        nb::borrow(timestamp).release().ptr(),
        nb::borrow(nonce).release().ptr(),
        hash_field.release().ptr(),
    };
    for (Py_ssize_t i = 0; i < 6; ++i) PyList_SET_ITEM(fields.ptr(), i, parts[i]);
    nb::object sign_string = call(PyUnicode_Join(nb::str("\n").ptr(), fields.ptr()));

    nb::object key = secret_bytes(sign_secret);
    nb::object message = call(PyUnicode_AsUTF8String(sign_string.ptr()));
    nb::object digestmod = module_attr("hashlib").attr("sha256");
    nb::object mac = module_attr("hmac").attr("new")(key, message, digestmod);
    nb::object signature = mac.attr("hexdigest")();

    nb::dict headers;
    headers["X-Timestamp"] = timestamp;
    headers["X-Nonce"] = nonce;
    headers["X-Signature"] = signature;
    return headers;
}

}  // namespace

NB_MODULE(_signer, m) {
    m.attr("hashlib") = nb::module_::import_("hashlib");
    m.attr("hmac") = nb::module_::import_("hmac");
    m.attr("secrets") = nb::module_::import_("secrets");
    m.attr("time") = nb::module_::import_("time");
    nb::object parse = nb::module_::import_("urllib.parse");
    m.attr("urlencode") = parse.attr("urlencode");
    m.attr("urlparse") = parse.attr("urlparse");

    module_attr.bind(m);

    kx::def(m,
            {"_body_hash", {{"body", "bytes | None"}}, "str",
             R"doc(Body-hash field of the canonical string: '' for no or empty body, else the SHA-256 hex digest.)doc"},
            &body_hash);
    kx::def(m,
            {"sign_request",
             {{"sign_secret", "str"}, {"method", "str"}, {"path", "str"}, {"body", "bytes | None", kx::none},
              {kx::kw_only, "params", "dict[str, str] | None", kx::none}},
             "dict[str, str]",
             R"doc(Return the X-Timestamp, X-Nonce and X-Signature headers of one request.

path may carry a query after "?"; params are the query parameters sent beside it. The
signature is HMAC-SHA256 with sign_secret over the canonical request string.)doc"},
            &sign_request);
}
