"""Type stubs (.pyi) of kestrix's extension modules, written from the modules themselves.

    python tools/stubgen/stubgen.py            # rewrite the stubs in src/kestrix
    python tools/stubgen/stubgen.py --check    # exit 1 when a committed stub differs

The stubs are committed beside the package's Python files and installed as
they are; the build never imports the built modules. Rerun this after changing
a declaration: a test regenerates every stub from the installed modules and
fails when one differs from the committed file.

Everything comes from what the running modules show of themselves:
``inspect.signature`` (parameter kinds, annotation texts, defaults), ``__doc__``,
``__qualname__``/``__module__`` and the kind of each class attribute
(instance method, ``staticmethod``, ``classmethod``, ``property``, or a
function made a context manager by ``contextlib.contextmanager``). Names that
annotation texts use are imported in each stub from where the module itself
got them.
"""

from __future__ import annotations

import argparse
import builtins
import contextlib
import dataclasses
import importlib
import inspect
import math
import pathlib
import re
import sys
import types
import typing
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "src"

# The extension modules, in the order the stubs are written.
MODULES = (
    "kestrix._signer", "kestrix._auth", "kestrix._http", "kestrix._download", "kestrix._factor",
    "kestrix._composite_bars", "kestrix._stock", "kestrix._quota", "kestrix.backtest._tactic_engine",
    "kestrix.backtest._store", "kestrix.backtest._pkg", "kestrix.backtest._prepare",
)

# Where a name that an annotation text uses comes from when the module's own
# namespace does not hold it: (module, member); a member of None imports the module.
FALLBACK_NAMES = {
    "Any": ("typing", "Any"), "Iterator": ("collections.abc", "Iterator"),
    "Iterable": ("collections.abc", "Iterable"), "Mapping": ("collections.abc", "Mapping"),
    "Sequence": ("collections.abc", "Sequence"), "Callable": ("collections.abc", "Callable"),
    "Path": ("pathlib", "Path"), "DateLike": ("kestrix.dates", "DateLike"),
    "pd": ("pandas", None), "np": ("numpy", None), "pa": ("pyarrow", None), "httpx": ("httpx", None),
    "re": ("re", None), "os": ("os", None),
}
# Modules whose public name differs from where a class is defined.
PUBLIC_MODULE = {"pathlib._local": "pathlib", "_io": "io", "_thread": "threading"}
# Module attributes every module has.
MODULE_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__",
                  "__cached__", "__path__"}

_IDENTIFIER = re.compile(r"(?<![\w.'\"])([A-Za-z_]\w*)")
# The code object of every function contextlib.contextmanager returns.
_CONTEXT_MANAGER_CODE = contextlib.contextmanager(lambda: iter(())).__code__


def _is_context_manager(value: object) -> bool:
    return isinstance(value, types.FunctionType) and value.__code__ is _CONTEXT_MANAGER_CODE


def _signature(value: object) -> inspect.Signature | None:
    try:
        return inspect.signature(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None


def _literal(value: object) -> str:
    """A default as stub text: simple literals as themselves, anything else as `...`."""
    if value is None or isinstance(value, (bool, int, str, bytes)):
        text = repr(value)
        return text if len(text) <= 60 else "..."
    if isinstance(value, float) and math.isfinite(value):
        return repr(value)
    return "..."


def _docstring(doc: str, indent: str) -> list[str]:
    text = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text += " "
    lines = text.split("\n")
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    return [f'{indent}"""'] + [f"{indent}{line}" if line else "" for line in lines] + [f'{indent}"""']


class ModuleStub:
    """The stub text of one module."""

    def __init__(self, module: types.ModuleType):
        self.module = module
        self.name = module.__name__
        self.namespace = vars(module)
        self.plain_imports: set[str] = set()            # "import x" / "import x as y"
        self.from_imports: dict[str, set[str]] = {}     # module -> {"name", "name as name"}
        self.defined: set[str] = set()
        self.annotation_texts: list[str] = []
        self.body: list[str] = []

    # -- names -----------------------------------------------------------

    def _import(self, module: str, member: str | None, name: str, export: bool = False) -> None:
        if member is None:
            self.plain_imports.add(f"import {module}" + ("" if name == module else f" as {name}"))
        else:
            entry = f"{member} as {name}" if export or member != name else member
            self.from_imports.setdefault(module, set()).add(entry)

    def _class_text(self, cls: type) -> str:
        """A class as it is named in the stub, importing it where needed."""
        if cls.__module__ == "builtins":
            return cls.__qualname__
        if cls.__module__ == self.name:
            return cls.__qualname__
        module = PUBLIC_MODULE.get(cls.__module__, cls.__module__)
        head = cls.__qualname__.split(".")[0]
        if self.namespace.get(head) is cls:
            self._import(module, head, head)
            return cls.__qualname__
        self._import(module, None, module)
        return f"{module}.{cls.__qualname__}"

    def type_text(self, tp: Any) -> str:
        """A type object (or an annotation text) as stub text."""
        if isinstance(tp, str):
            self.annotation_texts.append(tp)
            return tp
        if tp is None or tp is type(None):
            return "None"
        if tp is typing.Any:
            self._import("typing", "Any", "Any")
            return "Any"
        origin = typing.get_origin(tp)
        args = typing.get_args(tp)
        if isinstance(tp, types.UnionType) or origin is typing.Union:
            return " | ".join(self.type_text(arg) for arg in args)
        if origin is not None and args:
            return f"{self.type_text(origin)}[{', '.join(self.type_text(arg) for arg in args)}]"
        if isinstance(tp, type):
            return self._class_text(tp)
        self._import("typing", "Any", "Any")
        return "Any"

    def value_type(self, value: object) -> str:
        """The declared type of a constant."""
        if isinstance(value, (list, set, frozenset)):
            items = {self.value_type(item) for item in value}
            return f"{type(value).__name__}[{items.pop() if len(items) == 1 else 'Any'}]".replace(
                "[Any]", "[" + self.type_text(typing.Any) + "]")
        if isinstance(value, dict):
            keys = {self.value_type(key) for key in value}
            values = {self.value_type(item) for item in value.values()}
            key = keys.pop() if len(keys) == 1 else self.type_text(typing.Any)
            item = values.pop() if len(values) == 1 else self.type_text(typing.Any)
            return f"dict[{key}, {item}]"
        if isinstance(value, tuple):
            items = {self.value_type(item) for item in value}
            return f"tuple[{items.pop() if len(items) == 1 else self.type_text(typing.Any)}, ...]"
        return self._class_text(type(value))

    def _resolve_annotation_names(self) -> None:
        """Import every bare name that the annotation texts use."""
        used: set[str] = set()
        for text in self.annotation_texts:
            used.update(_IDENTIFIER.findall(text))
        for name in sorted(used):
            if name in self.defined or hasattr(builtins, name) or name == "None":
                continue
            value = self.namespace.get(name)
            if isinstance(value, types.ModuleType):
                self._import(value.__name__, None, name)
            elif value is not None and self._kestrix_home(name, value) is not None:
                self._import(self._kestrix_home(name, value), name, name)  # type: ignore[arg-type]
            elif isinstance(value, type) or callable(value):
                module = getattr(value, "__module__", None)
                if not isinstance(module, str) or module == "typing" and name in FALLBACK_NAMES:
                    module, _ = FALLBACK_NAMES.get(name, ("typing", name))
                self._import(PUBLIC_MODULE.get(module, module), name, name)
            elif name in FALLBACK_NAMES:
                module, member = FALLBACK_NAMES[name]
                self._import(module, member, name)
            elif (home := self._defining_module(name)) is not None:
                self._import(home, name, name)
            else:
                raise LookupError(f"{self.name}: the annotation name {name!r} cannot be resolved")

    def _defining_module(self, name: str) -> str | None:
        """The kestrix module that defines a class or function of this name."""
        for other in sorted(sys.modules):
            value = getattr(sys.modules[other], name, None) if other.startswith("kestrix") else None
            if value is not None and getattr(value, "__module__", None) == other:
                return other
        return None

    def _kestrix_home(self, name: str, value: object) -> str | None:
        """The kestrix module other than this one that defines `value`, if any."""
        module = getattr(value, "__module__", None)
        if typing.get_origin(value) is None and (isinstance(value, type) or callable(value)):
            if isinstance(module, str) and module.startswith("kestrix") and module != self.name:
                return module
            return None
        # A value defined in Python (a type alias, the logger) comes from one of
        # the package's Python files.
        for other in sorted(sys.modules):
            source = getattr(sys.modules[other], "__file__", None) or ""
            if other.startswith("kestrix") and source.endswith(".py") and not hasattr(value, "__len__"):
                if getattr(sys.modules[other], name, None) is value:
                    return other
        return None

    # -- members ---------------------------------------------------------

    def function(self, name: str, fn: Any, indent: str = "", decorators: tuple[str, ...] = ()) -> bool:
        signature = _signature(fn)
        if signature is None:
            return False
        parts: list[str] = []
        positional_only = keyword_only_marked = False
        for parameter in signature.parameters.values():
            kind = parameter.kind
            if positional_only and kind is not inspect.Parameter.POSITIONAL_ONLY:
                parts.append("/")
                positional_only = False
            if kind is inspect.Parameter.POSITIONAL_ONLY:
                positional_only = True
            if kind is inspect.Parameter.KEYWORD_ONLY and not keyword_only_marked:
                parts.append("*")
                keyword_only_marked = True
            prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}.get(kind, "")
            if kind is inspect.Parameter.VAR_POSITIONAL:
                keyword_only_marked = True
            text = prefix + parameter.name
            if parameter.annotation is not inspect.Parameter.empty:
                text += f": {self.type_text(parameter.annotation)}"
            if parameter.default is not inspect.Parameter.empty:
                default = _literal(parameter.default)
                text += f" = {default}" if parameter.annotation is not inspect.Parameter.empty else f"={default}"
            parts.append(text)
        if positional_only:
            parts.append("/")
        returns = ""
        if signature.return_annotation is not inspect.Signature.empty:
            returns = f" -> {self.type_text(signature.return_annotation)}"
        for decorator in decorators:
            self.body.append(f"{indent}{decorator}")
        self.body.append(f"{indent}def {name}({', '.join(parts)}){returns}:")
        doc = getattr(fn, "__doc__", None)
        self.body.extend(_docstring(doc, indent + "    ") if doc else [f"{indent}    ..."])
        self.body.append("")
        return True

    def class_member(self, name: str, value: object) -> bool:
        indent = "    "
        if isinstance(value, staticmethod):
            return self.function(name, value.__func__, indent, ("@staticmethod",))
        if isinstance(value, classmethod):
            return self.function(name, value.__func__, indent, ("@classmethod",))
        if isinstance(value, property):
            return value.fget is not None and self.function(name, value.fget, indent, ("@property",))
        if _is_context_manager(value):
            self._import("contextlib", "contextmanager", "contextmanager")
            return self.function(name, inspect.unwrap(value), indent, ("@contextmanager",))  # type: ignore[arg-type]
        if isinstance(value, (types.WrapperDescriptorType, types.MethodDescriptorType, types.BuiltinFunctionType)):
            return False  # a slot of the type itself, such as object.__init__
        if callable(value) and not isinstance(value, type):
            return self.function(name, value, indent)
        if not name.startswith("_") and not isinstance(value, type):
            self.body.append(f"{indent}{name}: {self.value_type(value)}")
            return True
        return False

    def klass(self, name: str, cls: type) -> None:
        doc = cls.__doc__
        if typing.is_typeddict(cls):
            base = f"TypedDict, total={cls.__total__}"  # type: ignore[attr-defined]
            self._import("typing", "TypedDict", "TypedDict")
            self.body.append(f"class {name}({base}):")
            self.body.extend(_docstring(doc, "    ") if doc else [])
            for key, annotation in cls.__annotations__.items():
                self.body.append(f"    {key}: {self.type_text(annotation)}")
            self.body.append("")
            return
        bases = [self._class_text(base) for base in cls.__bases__ if base is not object]
        is_dataclass = dataclasses.is_dataclass(cls)
        if is_dataclass:
            self._import("dataclasses", "dataclass", "dataclass")
            self.body.append("@dataclass")
        self.body.append(f"class {name}" + (f"({', '.join(bases)})" if bases else "") + ":")
        if doc and not (is_dataclass and doc.startswith(name + "(")):
            self.body.extend(_docstring(doc, "    "))
            self.body.append("")
        start = len(self.body)
        if is_dataclass:
            for field in dataclasses.fields(cls):
                self.body.append(f"    {field.name}: {self.type_text(field.type)}")
            self.body.append("")
        for member, value in vars(cls).items():
            if member.startswith("__") and member not in ("__init__", "__call__", "__iter__", "__next__",
                                                          "__enter__", "__exit__", "__len__", "__getitem__"):
                continue
            if is_dataclass and member == "__init__":
                continue
            self.class_member(member, value)
        if len(self.body) == start:
            self.body.append("    ..." if not doc else "")
        while self.body and self.body[-1] == "":
            self.body.pop()
        self.body.append("")

    def render(self) -> str:
        exported: list[tuple[str, str]] = []
        for name, value in self.namespace.items():
            if name in MODULE_DUNDERS or isinstance(value, types.ModuleType):
                continue
            private = name.startswith("_")
            if name == "__all__":
                self.body.append(f"__all__ = {sorted(value)!r}")
                self.body.append("")
                continue
            home = self._kestrix_home(name, value)
            if typing.get_origin(value) is not None:  # a type alias
                if home is not None:
                    exported.append((home, name))
                elif not private:
                    self._import("typing", "TypeAlias", "TypeAlias")
                    self.defined.add(name)
                    self.body.append(f"{name}: TypeAlias = {self.type_text(value)}")
                    self.body.append("")
            elif isinstance(value, type) and value.__module__ == self.name:
                self.defined.add(name)
                self.klass(name, value)
            elif isinstance(value, type) or callable(value) and not isinstance(value, typing._SpecialForm):
                if getattr(value, "__module__", None) == self.name:
                    self.defined.add(name)
                    self.function(name, value)
                elif home is not None and not private:
                    exported.append((home, name))
            elif private:
                continue
            elif home is not None:
                exported.append((home, name))
            elif not isinstance(value, typing._SpecialForm):
                self.defined.add(name)
                self.body.append(f"{name}: {self.value_type(value)}")
                self.body.append("")
        for home, name in exported:
            self.defined.add(name)
            self._import(home, name, name, export=True)
        self._resolve_annotation_names()
        return self._header() + "\n".join(self.body).rstrip("\n") + "\n"

    def _header(self) -> str:
        lines = [f'"""Type stub of {self.name}, written by tools/stubgen/stubgen.py from the built module."""', ""]
        groups: list[list[str]] = [[], [], []]  # standard library, third party, kestrix
        for entry in self.plain_imports:
            module = entry.split()[1]
            groups[self._group(module)].append(entry)
        for module, members in self.from_imports.items():
            members = {member for member in members if f"{member} as {member}" not in members}
            line = f"from {module} import {', '.join(sorted(members))}"
            if len(line) > 100:
                line = f"from {module} import (\n" + "".join(f"    {member},\n" for member in sorted(members)) + ")"
            groups[self._group(module)].append(line)
        for group in groups:
            if group:
                lines.extend(sorted(group, key=lambda line: (line.split()[1], line)))
                lines.append("")
        return "\n".join(lines) + "\n"

    @staticmethod
    def _group(module: str) -> int:
        top = module.split(".")[0]
        if top == "kestrix":
            return 2
        return 0 if top in sys.stdlib_module_names else 1


def stub_text(module_name: str) -> str:
    return ModuleStub(importlib.import_module(module_name)).render()


def stub_path(module_name: str) -> pathlib.Path:
    return SOURCE.joinpath(*module_name.split(".")).with_suffix(".pyi")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="only report the stubs that differ; exit 1 if any")
    options = parser.parse_args(argv)
    differing = []
    for module_name in MODULES:
        text, path = stub_text(module_name), stub_path(module_name)
        if path.exists() and path.read_text(encoding="utf-8") == text:
            continue
        differing.append(path)
        if not options.check:
            path.write_text(text, encoding="utf-8")
    for path in differing:
        print(("differs: " if options.check else "written: ") + str(path.relative_to(ROOT)))
    return 1 if options.check and differing else 0


if __name__ == "__main__":
    sys.exit(main())
