"""ProgramCompiler: JavaScript programs compiled into sealed bundles, their
diagnostics and the compile-error text."""

import gc
import json

import pytest

import zelmarik_engine as zk
from programs_helpers import canonical, condition, js, node_type, reducer, snapshot, with_id


def _writer(tag):
    def run(node, input):
        return zk.NodeResult([zk.ChannelWrite("trail", f"{tag}:{node.get_name()}")])
    return run


UPPER, LOWER = node_type(_writer("up")), node_type(_writer("low"))
JOIN = reducer(lambda current, incoming: (current or "") + ("," if current else "") + incoming)
PICK = condition(lambda state: "done")

PROGRAM = f"""
const steps = ["a", "b", "c", "d"];
const g = graph("pipeline")
  .channel("trail", {{ reducer: "{JOIN}", default: "" }});
steps.forEach((name, i) => g.node(name, i % 2 === 0 ? "{UPPER}" : "{LOWER}", {{ label: `step-${{name}}`, i }}));
g.edge(START, steps[0]);
for (let i = 1; i < steps.length; i++) {{
  g.edge(steps[i - 1], steps[i]);
}}
g.edge(steps[steps.length - 1], END);
entry(async (input, cmd) => cmd.run("pipeline", input));
"""


@pytest.fixture(scope="module")
def snap():
    return snapshot(nodes=[UPPER, LOWER], reducers=[JOIN], conditions=[PICK])


@pytest.fixture(scope="module")
def compiler(snap):
    return zk.ProgramCompiler(snap)


def compile_error(compiler, text):
    with pytest.raises(RuntimeError) as info:
        compiler.compile(js(text))
    return str(info.value)


def test_real_program_compiles_and_its_graph_runs(compiler):
    bundle = compiler.compile(js(PROGRAM))
    assert bundle.id.startswith("bundle_") and bundle.source_kind == zk.ProgramSourceKind.JavaScript
    assert bundle.source_hash == js(PROGRAM).source_hash
    assert bundle.execution_guarantee == zk.ExecutionGuarantee.Strict
    assert bundle.diagnostics == []
    sealed = bundle.sealed_core_definitions
    assert len(sealed) == 1 and list(sealed[0]) == ["name", "definition_hash", "definition"]
    assert sealed[0]["name"] == "pipeline" and sealed[0]["definition_hash"].startswith("sha256:")
    definition = sealed[0]["definition"]
    assert [n["name"] for n in definition["nodes"]] == ["a", "b", "c", "d"]
    assert definition["nodes"][1]["config"] == {"i": 1, "label": "step-b"}
    engine = zk.GraphEngine.compile(definition, zk.NodeContext())
    out = engine.run(zk.RunConfig(input={})).output
    assert out["trail"] == "up:a,low:b,up:c,low:d"


def test_bundle_text_round_trips_in_every_form(compiler):
    bundle = compiler.compile(js(PROGRAM))
    text = bundle.serialize_canonical()
    for form in (text, text.encode(), bytearray(text.encode())):
        again = zk.ProgramBundle.parse(form)
        assert again.serialize_canonical() == text and again.id == bundle.id
        assert again.sealed_core_definitions == bundle.sealed_core_definitions
    # Compiling the same source again seals the same bundle.
    assert compiler.compile(js(PROGRAM)).id == bundle.id


def test_bundle_reads_are_fresh(compiler):
    bundle = compiler.compile(js(PROGRAM))
    first = bundle.sealed_core_definitions
    assert first is not bundle.sealed_core_definitions
    first.append("junk")
    first[0]["definition"]["nodes"].clear()
    assert len(bundle.sealed_core_definitions) == 1 and bundle.sealed_core_definitions[0]["definition"]["nodes"]


@pytest.mark.parametrize("mutate, message", [
    (lambda d: d.update(code=d["code"] + " "), "source_hash does not match"),
    (lambda d: d["sealed_core_definitions"][0]["definition"].update(name="other"), "definition_hash"),
    (lambda d: d.update(format="zelmarik.program.source/v1"), "unsupported format"),
    (lambda d: d.pop("diagnostics"), "missing member 'diagnostics'"),
    (lambda d: d.update(budget={"wall_time_ms": -1}), "budget"),
], ids=["code", "definition", "format", "missing", "budget"])
def test_bundle_parse_refuses_tampering(compiler, mutate, message):
    doc = json.loads(compiler.compile(js(PROGRAM)).serialize_canonical())
    doc.pop("id")
    mutate(doc)
    # A consistent id, so that the content itself is what is refused.
    text = canonical(with_id("bundle", doc))
    with pytest.raises(ValueError, match=message):
        zk.ProgramBundle.parse(text)


def test_bundle_parse_refuses_a_wrong_id(compiler):
    doc = json.loads(compiler.compile(js(PROGRAM)).serialize_canonical())
    doc["id"] = "bundle_" + "0" * 64
    with pytest.raises(ValueError, match="id does not match"):
        zk.ProgramBundle.parse(canonical(doc))


def test_guarantee_is_the_weakest_node_used():
    t = node_type()
    snap = (zk.ProgramRegistryBuilder()
            .add_registered_node(t, "1", "d", execution_guarantee=zk.ExecutionGuarantee.Recorded)
            .add_registered_node(UPPER, "1", "d").build())
    bundle = zk.ProgramCompiler(snap).compile(js(f'graph("g").node("a", "{t}").node("b", "{UPPER}")'
                                                 '.edge(START, "a").edge("a", "b");'))
    assert bundle.execution_guarantee == zk.ExecutionGuarantee.Recorded


def test_conditional_barrier_and_retry_declarations(compiler):
    bundle = compiler.compile(js(f"""
        graph("routes")
          .node("a", "{UPPER}", {{}}, {{ targets: ["c"], retry_policy: {{ max_retries: 2 }} }})
          .node("b", "{LOWER}").node("c", "{UPPER}")
          .edge(START, "a").edge(START, "b")
          .conditional("a", "{PICK}", {{ done: "c" }})
          .barrier(["a", "b"], "c", "ab")
          .retryPolicy({{ max_retries: 1 }});
    """))
    d = bundle.sealed_core_definitions[0]["definition"]
    assert {"from": "a", "condition": PICK, "routes": {"done": "c"}, "config": {}} in d["edges"]
    assert {"type": "barrier", "from": ["a", "b"], "to": "c", "name": "ab"} in d["edges"]
    assert d["retry_policy"] == {"max_retries": 1} and d["nodes"][0]["targets"] == ["c"]
    zk.GraphEngine.compile(d, zk.NodeContext())


@pytest.mark.parametrize("text, code, line", [
    ("\n\n\n\n\n\nconst = 5;", "P101", 7),
    ('\nconst g = graph("g");\ng.node("a", "zz-unknown");\ng.edge(START, "a");', "P112", 3),
    ('graph("g").channel("c", { reducer: "zz-r" }).node("a", "%s").edge(START, "a");' % UPPER, "P113", 1),
    ('graph("g").node("a", "%s").edge(START, "a")\n  .conditional("a", "zz-c");' % UPPER, "P114", 2),
    ('graph("g").node("a", "%s")\n.edge(START, "a")\n.edge("a", "nowhere");' % UPPER, "P115", 3),
    ('graph("g").node("a", "%s");' % UPPER, "P115", 1),
    ('graph("g").node("a", "%s").node("a", "%s").edge(START, "a");' % (UPPER, UPPER), "P115", 1),
    ('for (const n of ["x", "x"]) graph(n).node("a", "%s").edge(START, "a");' % UPPER, "P111", 1),
    ("const x = 1;", "P110", 0),
    ('entry(() => 1);\nentry(() => 2);\ngraph("g").node("a", "%s").edge(START, "a");' % UPPER, "P116", 2),
    ('graph("g").node("a", 5);', "P102", 1),
    ('\nthrow new Error("boom");', "P102", 2),
], ids=["syntax", "node-type", "reducer", "condition", "dangling", "no-entry", "duplicate-node", "duplicate-graph",
        "no-graph", "two-entries", "bad-argument", "throw"])
def test_diagnostics_name_code_and_line(compiler, text, code, line):
    message = compile_error(compiler, text)
    lines = message.split("\n")
    assert lines[0] == "Program compilation failed"
    assert any(entry.startswith(f"{code} {line}:") for entry in lines[1:]), message


# Each graph below is one the engine refuses to compile; the program compiler
# refuses it too, at the line of the declaration at fault.
@pytest.mark.parametrize("decls, line, says", [
    ('.node("a", "%s")\n.edge(START, "a")\n.conditional("a", "%s", { back: START });' % (UPPER, PICK), 3,
     "leads into '__start__'"),
    ('.node("a", "%s").node("b", "%s")\n.edge(START, "a").edge(START, "b")\n.barrier(["a", "b"], START);'
     % (UPPER, UPPER), 3, "leads into '__start__'"),
    ('\n.node("a", "%s", {}, { targets: [START] })\n.edge(START, "a");' % UPPER, 2,
     "declares target '__start__', which names no node"),
    ('\n.node("a", "%s", {}, { targets: ["zz"] })\n.edge(START, "a");' % UPPER, 2,
     "declares target 'zz', which names no node"),
    ('.node("a", "%s")\n.edge(START, "a")\n.edge(END, "a");' % UPPER, 3, "leaves '__end__'"),
    ('.node("a", "%s")\n.edge(START, "a")\n.conditional(END, "%s");' % (UPPER, PICK), 3, "leaves '__end__'"),
    ('.node("a", "%s")\n.edge(START, "a")\n.barrier(["a", START], END);' % UPPER, 3, "waits for '__start__'"),
    ('.node("a", "%s")\n.edge(START, "a")\n.barrier([], "a");' % UPPER, 3, "has no sources"),
    ('.node("a", "%s")\n.edge(START, "a")\n.edge("a", "");' % UPPER, 3, "$.edges[1].to must not be empty"),
    ('.node("a", "%s")\n.edge(END, "a");' % UPPER, 1, "no edge leaves '__start__'"),
], ids=["route-into-start", "barrier-into-start", "target-start", "dangling-target", "edge-from-end",
        "conditional-from-end", "barrier-waits-for-start", "barrier-without-sources", "empty-endpoint", "no-entry"])
def test_graph_shape_faults_are_reported_at_their_declaration(compiler, decls, line, says):
    message = compile_error(compiler, 'graph("g")' + decls)
    assert any(entry.startswith(f"P115 {line}:") and f"graph 'g': " in entry and says in entry
               for entry in message.split("\n")[1:]), message


def test_compile_error_lists_every_diagnostic_one_per_line(compiler):
    message = compile_error(compiler, 'graph("g").node("a", "zz1").node("b", "zz2").edge(START, "a").edge("a", "b");')
    lines = message.split("\n")
    assert lines[0] == "Program compilation failed" and len(lines) == 3
    assert lines[1].startswith("P112 1:") and "zz1" in lines[1] and "zz2" in lines[2]


def test_budget_argument(compiler):
    src = js(PROGRAM)
    assert compiler.compile(src).id == compiler.compile(src, None).id
    budget = zk.ProgramRunBudget()
    zero = compiler.compile(src, budget=budget)
    assert zero.id != compiler.compile(src).id  # the budget is recorded
    assert json.loads(zero.serialize_canonical())["budget"]["wall_time_ms"] == 0
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        compiler.compile(src, 5)
    with pytest.raises(TypeError):
        compiler.compile(None)


def test_a_budgets_wall_time_is_the_runs_not_the_compiles(compiler):
    # The compile's bound is its counted work: a wall time of 1 ms given
    # with the source is recorded for the runs and leaves the compile alone.
    budget = zk.ProgramRunBudget()
    budget.wall_time_ms = 1
    src = f'const g = graph("g"); for (let i = 0; i < 500; i++) g.node("n" + i, "{UPPER}").edge(START, "n" + i);'
    bundle = compiler.compile(js(src), budget)
    assert json.loads(bundle.serialize_canonical())["budget"]["wall_time_ms"] == 1
    with pytest.raises(RuntimeError, match="P103 .*compile budget of 10000000 operations"):
        compiler.compile(js("while (true) {}"), budget)


def test_compiler_keeps_its_own_snapshot():
    t = node_type()
    snap = snapshot(nodes=[t])
    compiler = zk.ProgramCompiler(registry=snap, compiler_build_id="")
    del snap
    gc.collect()
    bundle = compiler.compile(js(f'graph("g").node("a", "{t}").edge(START, "a");'))
    assert json.loads(bundle.serialize_canonical())["compiler"]["build_id"] == ""


def test_compiler_arguments():
    with pytest.raises(TypeError):
        zk.ProgramCompiler(None)
    with pytest.raises(TypeError):
        zk.ProgramCompiler()


def test_snapshot_decides_not_the_live_registry():
    t = node_type()
    compiler = zk.ProgramCompiler(snapshot(nodes=[UPPER]))
    assert "P112" in compile_error(compiler, f'graph("g").node("a", "{t}").edge(START, "a");')
