// kestrix._signer: the timestamp, nonce and HMAC-SHA256 signature headers of a
// service request. Hashing, HMAC, randomness and URL rules come from the
// interpreter's own hashlib, hmac, secrets and urllib.parse, so the canonical
// string is built exactly as the service rebuilds it.
#include "conventions.h"

#include <Python.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The module's bound names (hashlib, hmac, secrets, time, urlparse,
// urlencode) are looked up at every call, as a Python module would, through
// sys.modules: a plain dict lookup, without the import machinery's locks.
nb::object module_attr(const char *name) {
    nb::object module = nb::steal(PyImport_GetModule(nb::str("kestrix._signer").ptr()));
    if (!module.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        module = nb::module_::import_("kestrix._signer");
    }
    return module.attr(name);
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
        return secret.attr("encode")("utf-8");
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
    if (nb::len(path_field) == 0) path_field = nb::str("/");
    nb::object query_field = parsed.attr("query");
    if (!params.is_none() && nb::len(params) > 0) {
        nb::list ordered = nb::steal<nb::list>(PyDict_Items(params.ptr()));
        if (!ordered.is_valid()) throw nb::python_error();
        if (PyList_Sort(ordered.ptr()) < 0) throw nb::python_error();
        query_field = module_attr("urlencode")(ordered);
    }

    nb::object now = module_attr("time").attr("time")();
    nb::str timestamp = nb::str(nb::int_(now));
    nb::str nonce = nb::str(module_attr("secrets").attr("token_hex")(32));
    nb::str hash_field = body_hash_of(body);

    nb::list fields;
    fields.append(method.attr("upper")());
    fields.append(path_field);
    fields.append(query_field);
    fields.append(timestamp);
    fields.append(nonce);
    fields.append(hash_field);
    nb::object sign_string = nb::str("\n").attr("join")(fields);

    nb::object key = secret_bytes(sign_secret);
    nb::object message = sign_string.attr("encode")("utf-8");
    nb::object hashlib = module_attr("hashlib");
    nb::object mac = module_attr("hmac").attr("new")(key, message, hashlib.attr("sha256"));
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

    m.def("_body_hash", &body_hash, "body"_a.none(), nb::sig("def _body_hash(body: bytes | None) -> str"),
          "Body-hash field of the canonical string: '' for no or empty body, else SHA-256 hex.");
    m.def("sign_request", &sign_request, "sign_secret"_a.none(), "method"_a.none(), "path"_a.none(), "body"_a.none() = nb::none(),
          nb::kw_only(), "params"_a.none() = nb::none(),
          nb::sig("def sign_request(sign_secret: str, method: str, path: str, body: bytes | None = None, "
                  "*, params: dict[str, str] | None = None) -> dict[str, str]"),
          "Return the X-Timestamp, X-Nonce and X-Signature headers of one request.");
}
