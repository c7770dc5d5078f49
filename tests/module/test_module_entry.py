import importlib
import sys
import textwrap

import pytest

import zelmarik_engine


def test_attributes(zk):
    assert zk.__version__ == "0.12.1"
    assert zk._HAVE_LIBCURL is True
    assert zelmarik_engine.__version__ == "0.12.1"
    assert zk.__doc__ == (
        "Zelmarik engine \u2014 Python bindings.\n\n"
        "This module is the native extension; the public Python surface is\n"
        "the `zelmarik` package, which re-exports the symbols below.\n"
    )
    assert zk.__name__ == "zelmarik_engine._zelmarik"


def test_submodules(zk):
    assert zk.a2a.__name__ == "zelmarik_engine._zelmarik.a2a"
    assert zk.mcp.__name__ == "zelmarik_engine._zelmarik.mcp"
    assert sys.modules["zelmarik_engine._zelmarik.mcp"] is zk.mcp
    assert sys.modules["zelmarik_engine._zelmarik.a2a"] is zk.a2a
    assert zk.mcp.__file__ == zk.__file__


def test_public_package_reexports(zk):
    import zelmarik

    assert zelmarik._zelmarik is zk
    assert zelmarik.NodeInterrupt is zelmarik_engine.NodeInterrupt
    assert zelmarik.__version__ == "0.12.1"


def test_the_package_annotations_resolve_as_typings_own(run_py):
    # The package names typing's members through a stand-in that imports
    # typing when one is first read: importing the package does not import
    # typing, and typing.get_type_hints still gives typing's own objects.
    out = run_py(textwrap.dedent("""
        import sys
        import zelmarik_engine as z
        print("typing" in sys.modules)
        import typing
        hints = typing.get_type_hints(z.NodeContext.__init__)
        assert hints["tools"] == typing.Iterable[typing.Any] and hints["extra_config"] is typing.Any, hints
        assert typing.get_type_hints(z.NodeInterrupt.__init__)["value"] is typing.Any
        out = typing.get_type_hints(z.GraphNode.run)["return"]
        assert typing.get_origin(out) is typing.Union and type(None) in typing.get_args(out), out
        assert z.ChannelWrite in typing.get_args(out), out
        print("resolved")
    """))
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split() == ["False", "resolved"], out.stdout


def test_reimport_returns_same_module(zk):
    zk.__dict__["_marker_left_by_test"] = 1
    del sys.modules["zelmarik_engine._zelmarik"]
    try:
        again = importlib.import_module("zelmarik_engine._zelmarik")
    finally:
        sys.modules["zelmarik_engine._zelmarik"] = zk
    assert again is zk
    assert again._marker_left_by_test == 1
    del zk.__dict__["_marker_left_by_test"]


def test_reimport_registers_nothing_again(run_py):
    # In a fresh interpreter: a second import after removing the module from
    # sys.modules hands back the cached module and its classes unchanged.
    proc = run_py(textwrap.dedent("""
        import importlib, sys
        import zelmarik_engine._zelmarik as zk
        before = dict(vars(zk))
        del sys.modules["zelmarik_engine._zelmarik"]
        again = importlib.import_module("zelmarik_engine._zelmarik")
        assert again is zk
        assert all(vars(again)[k] is v for k, v in before.items() if not k.startswith("__"))
        print("ok")
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("version, accepted", [
    ("3.11.9 (main, Apr  2 2024, 08:25:04) [GCC 12.2.0]", True),
    ("3.11", True),
    ("3.11rc1", True),
    ("3.11.0+", True),
    ("3.110", False),
    ("3.1", False),
    ("3.12.0 (main)", False),
    ("3.10.4", False),
])
def test_version_predicate(tk, version, accepted):
    assert tk.version_compatible(version) is accepted
    if not accepted:
        assert tk.version_error_text(version) == (
            "Python version mismatch: module was compiled for Python 3.11, but the "
            f"interpreter version is incompatible: {version}.")


@pytest.mark.parametrize("category, code, message, expected", [
    ("generic", 2, b"open: No such file or directory",
     "system error [category=generic, code=2]: open: No such file or directory"),
    ("generic", -5, b"a\nb", "system error [category=generic, code=-5]: a\\x0ab"),
    ("generic", 1, "caf\u00e9".encode(), "system error [category=generic, code=1]: caf\\xc3\\xa9"),
    ("gen\u00e9ric", 3, b"tab\there", "system error [category=gen\\xc3\\xa9ric, code=3]: tab\\x09here"),
    ("system", 0, b"\x7f\x1f~ ", "system error [category=system, code=0]: \\x7f\\x1f~ "),
])
def test_system_error_translation(tk, category, code, message, expected):
    with pytest.raises(RuntimeError) as info:
        tk.throw_system_error(category, code, message)
    assert str(info.value) == expected
    assert str(info.value).isascii()


def test_other_native_exceptions_pass_to_next_translator(tk):
    with pytest.raises(RuntimeError) as info:
        tk.throw_runtime_error("plain failure")
    assert str(info.value) == "plain failure"


@pytest.mark.parametrize("failing", ["init_lists", "init_store", "init_mcp"])
def test_failed_registration_fails_import(run_py, failing):
    proc = run_py(textwrap.dedent("""
        import sys
        try:
            import zelmarik_engine._zelmarik
        except ImportError as e:
            assert str(e) == "initialization failed", str(e)
            assert type(e.__cause__) is ValueError and e.__cause__ is e.__context__
            print("cause:", e.__cause__)
            assert "zelmarik_engine._zelmarik" not in sys.modules
        else:
            raise SystemExit("import succeeded")
    """), env={"ZELMARIK_TEST_FAIL_INIT": failing})
    assert proc.returncode == 0, proc.stderr
    assert f"cause: injected failure in {failing}" in proc.stdout
