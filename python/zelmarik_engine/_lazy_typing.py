"""The typing module, imported when one of its names is first read. The
package's annotations name typing's members through it, so they resolve at
run time (typing.get_type_hints) as typing's own, while a process that only
imports the package, as each child interpreter of the tests does, does not
import typing (nor re and enum with it)."""


def __getattr__(name: str) -> object:
    import typing

    return getattr(typing, name)
