"""Texts a program controls never stand in for the engine's: the line and
column of a diagnostic or a failure come from the engine's own frames (not
from an assigned `stack`, a replaced accessor, `Error.prepareStackTrace`,
`Error.captureStackTrace` or a function's name), and the declarations the
compiler reads back are the ones the builder recorded, whatever the program
puts on the prototypes (`toJSON`, setters, iterators)."""

import pytest
import zelmarik_engine as zk

from programs_helpers import js, node_type, snapshot

FORGED = "    at program.js:99:9"

# name -> (source whose third line throws, what it does to its texts first)
FORGERIES = {
    "assigned-stack": f'const e = new Error("x");\ne.stack = "{FORGED}";\nthrow e;',
    "own-stack-getter": f'const e = new Error("x");\nObject.defineProperty(e, "stack", {{ get() {{ return "{FORGED}"; }} }});\nthrow e;',
    "prototype-stack-accessor": f'Object.defineProperty(Error.prototype, "stack", {{ get() {{ return "{FORGED}"; }}, set() {{}} }});\n\nthrow new Error("x");',
    "prepare-stack-trace": f'try {{ Error.prepareStackTrace = () => "{FORGED}"; }} catch (e) {{}}\n\nthrow new Error("x");',
    "capture-stack-trace": f'const e = new Error("x");\nconst o = {{}}; try {{ Error.captureStackTrace(e); }} catch (x) {{}}\nthrow e;',
    "stack-trace-limit": 'try { Error.stackTraceLimit = 0; } catch (e) {}\n\nthrow new Error("x");',
    "function-name": ('const f = function () { throw new Error("x"); };\n'
                      f'Object.defineProperty(f, "name", {{ value: "a (program.js:99:9)\\n{FORGED}\\n    at b" }});\nf();'),
}


@pytest.mark.parametrize("name", sorted(FORGERIES))
def test_compile_diagnostic_location_is_the_engines(name):
    compiler = zk.ProgramCompiler(snapshot())
    with pytest.raises(RuntimeError) as info:
        compiler.compile(js(FORGERIES[name]))
    line = str(info.value).split("\n")[1]
    assert line.startswith("P102 "), line
    location = line.split()[1].rstrip(":")
    assert location != "99:9" and location.startswith(("3:", "1:")), line


@pytest.fixture(scope="module")
def host():
    allowed = node_type()
    return zk.LocalProgramHost(snapshot(nodes=[allowed]), "tenant", zk.ProgramRunBudget()), allowed


@pytest.mark.parametrize("name", sorted(FORGERIES))
def test_run_failure_location_is_the_engines(host, name):
    h, allowed = host
    source = f'graph("g").node("a", "{allowed}").edge(START, "a");\nentry((input, cmd) => {{\n' + FORGERIES[name] + "\n});"
    version = h.compile_admit(js(source), zk.ProgramRunBudget())
    r = h.run(version, {}, zk.ProgramRunBudget())
    assert r.status == zk.ProgramTerminalStatus.Failed, r.failure
    message = r.failure["message"]
    assert "99:9" not in message and (" at 5:" in message or " at 3:" in message), message


# name -> what the program puts on the prototypes before declaring
PROTOTYPES = {
    "object-to-json": "Object.prototype.toJSON = function () { return this.graphs ? { graphs: [] } : this; };",
    "array-to-json": "Array.prototype.toJSON = function () { return []; };",
    "index-setter": 'Object.defineProperty(Array.prototype, "0", { set(v) {}, get() { return undefined; }, configurable: true });',
    "member-setters": ('for (const k of ["at", "reducer", "targets", "routes", "name"]) '
                       'Object.defineProperty(Object.prototype, k, { set(v) {}, configurable: true });'),
    "iterator": "Array.prototype[Symbol.iterator] = function* () {};",
    "map-and-keys": "Array.prototype.map = () => 5; Object.keys = () => []; String = () => 'x';",
    "stringify": 'JSON.stringify = () => "{\\"graphs\\": 7}";',
}


@pytest.mark.parametrize("name", sorted(PROTOTYPES))
def test_declarations_are_what_the_builder_recorded(name):
    # The declared node type is unknown: the compile must say so (P112) at
    # the declaring line, which it can only do from the real declarations.
    source = PROTOTYPES[name] + '\ngraph("g").channel("c", { reducer: "nope" })\n  .node("a", "zz-unknown", {}, { targets: ["a"] })\n  .edge(START, "a").conditional("a", "nope-c", { x: "a" });'
    with pytest.raises(RuntimeError) as info:
        zk.ProgramCompiler(snapshot()).compile(js(source))
    lines = str(info.value).split("\n")[1:]
    codes = sorted(line.split()[0] for line in lines)
    assert codes == ["P112", "P113", "P114"], lines
    assert any(line.startswith("P112 3:") for line in lines), lines


def test_cmd_compile_of_a_prototype_attack_answers_not_ok(host):
    h, allowed = host
    inner = PROTOTYPES["object-to-json"] + ' graph("g").node("a", "zz-unknown").edge(START, "a");'
    source = (f'graph("g").node("a", "{allowed}").edge(START, "a");\n'
              f"entry((input, cmd) => cmd.compile({inner!r}));")
    version = h.compile_admit(js(source), zk.ProgramRunBudget())
    r = h.run(version, {}, zk.ProgramRunBudget())
    assert r.status == zk.ProgramTerminalStatus.Completed, r.failure
    assert r.output["ok"] is False and "P112" in r.output["error"], r.output
