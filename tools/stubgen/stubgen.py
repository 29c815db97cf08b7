"""nanobind's stub generator, taught the shapes of kestrix's modules.

CMake's ``nanobind_add_stub`` runs this file in place of nanobind's own
``stubgen.py`` (see CMakeLists.txt); it takes the same options. kestrix
builds several classes with Python's type machinery (so that they can be
data classes, subclass Python classes or be TypedDicts) and puts its C++
functions into them as instance methods; nanobind's generator would write
such members as untyped values. Here they become typed definitions:

- an instance method (``instancemethod``) wrapping a nanobind function: the
  function's own signature;
- a context manager made with ``contextlib.contextmanager`` over a nanobind
  generator: the signature, returning ``AbstractContextManager`` of what the
  generator yields;
- a callable object with a ``__signature__`` (the engine's annotated entry
  points): that signature;
- a ``TypedDict`` class: ``class Name(TypedDict, total=...)`` with its keys;
- a data class: ``@dataclass class Name`` with its fields;
- a private class of the module (such as the engine's result record): kept,
  since public signatures name it.

The signatures name types as the modules' own code does (``Any``,
``Iterator``, ``Path``, ``pd.DataFrame``, ``DateLike``); the imports that make
those names resolve are added to each stub.

Functions that only pass through a module's namespace on their way into a
class (``__init__``, functions taking ``self``, functions whose qualified name
belongs to a class) are left out of the module level.
"""

from __future__ import annotations

import dataclasses
import re
import types
import typing
from typing import Any, Optional

from nanobind import stubgen as nb

_ITERATOR_RESULT = re.compile(r"-> Iterator\[(.*)\]$")
# Bare names in signatures -> (module, member); a member of None imports the module as the name.
_NAMES = {
    "Any": ("typing", "Any"), "Iterator": ("collections.abc", "Iterator"),
    "Iterable": ("collections.abc", "Iterable"), "Mapping": ("collections.abc", "Mapping"),
    "Sequence": ("collections.abc", "Sequence"), "Callable": ("collections.abc", "Callable"),
    "Path": ("pathlib", "Path"), "DateLike": ("kestrix.dates", "DateLike"),
    "pd": ("pandas", None), "np": ("numpy", None), "pa": ("pyarrow", None), "httpx": ("httpx", None),
}


def _nb_signature(fn: Any) -> Optional[str]:
    sigs = getattr(fn, "__nb_signature__", None)
    return sigs[0][0] if isinstance(sigs, tuple) and sigs else None


def _is_typed_dict(value: Any) -> bool:
    return isinstance(value, type) and typing.is_typeddict(value)


class StubGen(nb.StubGen):
    def put(self, value: object, name: Optional[str] = None, parent: Optional[object] = None) -> None:
        at_module_level = isinstance(parent, types.ModuleType)
        if at_module_level and self._passes_through(value, name):
            return
        if name is None or (self._private(name) and not self._own_class(value)):
            super().put(value, name, parent)
            return
        wrapped = getattr(value, "__wrapped__", None)
        if type(value).__name__ == "instancemethod" and _nb_signature(value.__func__):  # type: ignore[attr-defined]
            self._put_nb_text(value.__func__, name)  # type: ignore[attr-defined]
        elif isinstance(value, types.FunctionType) and _nb_signature(wrapped):
            self._put_nb_text(wrapped, name, context_manager=True)
        elif _is_typed_dict(value) and self._own_class(value):
            self._put_typed_dict(value, name)  # type: ignore[arg-type]
        elif dataclasses.is_dataclass(value) and self._own_class(value):
            self._put_dataclass(value, name)  # type: ignore[arg-type]
        elif (not isinstance(value, type) and not self.is_function(type(value)) and callable(value)
                and "__signature__" in dir(value)):
            self._put_signature(value, name)
        elif self._private(name):  # a private class of this module
            self.put_type(value, name)  # type: ignore[arg-type]
        else:
            super().put(value, name, parent)

    def _private(self, name: str) -> bool:
        return not self.include_private and name.startswith("_") and not name.startswith("__")

    def _own_class(self, value: object) -> bool:
        return isinstance(value, type) and value.__module__ == self.module.__name__

    def _passes_through(self, value: object, name: Optional[str]) -> bool:
        if name == "__init__":
            return True
        signature = _nb_signature(value)
        if signature is not None and re.match(r"def \w+\(self\b", signature):
            return True
        qualname = getattr(value, "__qualname__", "")
        return isinstance(value, types.FunctionType) and "." in qualname and "<" not in qualname

    def _put_nb_text(self, fn: Any, name: str, context_manager: bool = False) -> None:
        """A method from its nanobind signature; a context manager returns
        ``AbstractContextManager`` of what its generator yields."""
        signature = _nb_signature(fn)
        assert signature is not None
        if context_manager:
            manager = self.bind("contextlib", "AbstractContextManager")
            signature = _ITERATOR_RESULT.sub(lambda m: f"-> {manager}[{m[1]}]", signature)
        self.write_ln(re.sub(r"^def \w+", f"def {name}", signature) + ":")
        self.depth += 1
        self.put_docstr(fn.__nb_signature__[0][1] or "...")
        self.depth -= 1
        self.write("\n")

    def _put_signature(self, fn: Any, name: str) -> None:
        text = str(fn.__signature__)
        self.write_ln(f"def {name}{text}:")
        self.depth += 1
        self.put_docstr(fn.__doc__ or "...")
        self.depth -= 1
        self.write("\n")

    def _put_typed_dict(self, cls: type, name: str) -> None:
        base = self.bind("typing", "TypedDict")
        self.write_ln(f"class {name}({base}, total={cls.__total__}):")  # type: ignore[attr-defined]
        self.depth += 1
        if cls.__doc__:
            self.put_docstr(cls.__doc__)
        for key, annotation in cls.__annotations__.items():
            self.write_ln(f"{key}: {self.type_str(annotation)}")
        self.depth -= 1
        self.write("\n")

    def _put_dataclass(self, cls: type, name: str) -> None:
        self.write_ln(f"@{self.bind('dataclasses', 'dataclass')}")
        self.write_ln(f"class {name}:")
        self.depth += 1
        if cls.__doc__:
            self.put_docstr(cls.__doc__)
        for field in dataclasses.fields(cls):  # type: ignore[arg-type]
            annotation = field.type if isinstance(field.type, str) else self.type_str(field.type)
            self.write_ln(f"{field.name}: {annotation}")
        self.depth -= 1
        self.write("\n")

    def type_str(self, tp: Any) -> str:
        if isinstance(tp, types.UnionType):
            return " | ".join("None" if arg is type(None) else self.type_str(arg) for arg in typing.get_args(tp))
        return super().type_str(tp)

    def get(self) -> str:
        for name in sorted(set(re.findall(r"\b(\w+)\b", self.output)) & _NAMES.keys()):
            module, member = _NAMES[name]
            defined = re.search(rf"^(class |def )?{name}\b[(:= ]", self.output, re.M)
            if module != self.module.__name__ and name not in self.bindings and not defined:
                self.bind(module, member, name)
        # Python 3.13 defines Path in the private module pathlib._local.
        return super().get().replace("pathlib._local", "pathlib")


nb.StubGen = StubGen  # type: ignore[misc]

if __name__ == "__main__":
    nb.main()
