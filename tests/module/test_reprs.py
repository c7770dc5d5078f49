"""The main records print their key fields, cut short, and every public class
says in a line what it is."""

import pytest

import zelmarik_engine as zk


@pytest.mark.parametrize("record, text", [
    (zk.RunConfig(thread_id="t-1"), "<RunConfig thread_id='t-1' max_steps=50 resume_if_exists=False>"),
    (zk.Checkpoint(), "<Checkpoint id='' thread_id='' step=0 next_nodes=[]>"),
    (zk.Send("review", {"ticket": 1}), "<Send target_node='review'>"),
    (zk.Command("next"), "<Command goto_node='next'>"),
])
def test_records_show_their_key_fields(record, text):
    assert repr(record) == text


def test_a_run_result_shows_how_the_run_ended_and_long_values_are_cut():
    class Long(zk.GraphNode):
        def run(self, input):
            return zk.ChannelWrite("x", 1)

    zk.NodeFactory.register_type("reprs_long", lambda n, c, ctx: Long(n))
    names = [f"n{i}" for i in range(20)]
    definition = {"schema_version": 1, "name": "r", "channels": {"x": {}},
                  "nodes": [{"name": n, "type": "reprs_long"} for n in names],
                  "edges": [{"from": "__start__", "to": names[0]}]
                  + [{"from": a, "to": b} for a, b in zip(names, names[1:])]}
    result = zk.GraphEngine.compile(definition, zk.NodeContext()).run(zk.RunConfig(thread_id="x" * 500))
    text = repr(result)
    assert text.startswith("<RunResult interrupted=False interrupt_node='' checkpoint_id='' execution_trace=[")
    assert len(text) < 200


def _event(node, data):
    event = zk.GraphEvent()
    event.node_name, event.data = node, data
    return event


@pytest.mark.parametrize("event, text", [
    (_event("llm", None), "<GraphEvent type=NODE_START node_name='llm' data=None>"),
    (_event("n", {"token": "x" * 200}), "<GraphEvent type=NODE_START node_name='n' data={'token': 'xxxxxxxxxxxxxxxxxxxxx"),
])
def test_an_event_shows_its_type_node_and_data_cut_short(event, text):
    assert repr(event).startswith(text) and len(repr(event)) < 120


def test_a_validation_report_shows_its_counts_and_prints_every_diagnostic():
    class Noop(zk.GraphNode):
        def run(self, input):
            return zk.ChannelWrite("x", 1)

    zk.NodeFactory.register_type("reprs_noop", lambda n, c, ctx: Noop(n))
    islands = 30
    definition = {"schema_version": 1, "name": "v", "channels": {"x": {}},
                  "nodes": [{"name": f"n{i}", "type": "reprs_noop"} for i in range(islands + 1)],
                  "edges": [{"from": "__start__", "to": "n0"}, {"from": "n0", "to": "__end__"},
                            {"from": "n1", "to": "nowhere"}]}
    report = zk.validate(definition)
    errors, warnings = report.errors(), report.warnings()
    assert len(errors) == 1 and len(warnings) >= islands
    text = repr(report)
    assert text.startswith(f"<ValidationReport errors=1 warnings={len(warnings)} first=<") and len(text) < 200
    assert str(report).splitlines() == [f"{d.severity} {d.code} {d.path}: {d.message}" for d in report.diagnostics]
    clean = zk.validate(dict(definition, nodes=definition["nodes"][:1], edges=definition["edges"][:2]))
    assert repr(clean) == "<ValidationReport errors=0 warnings=0>" and str(clean) == clean.summary()


def test_every_public_class_has_a_docstring():
    module = zk._zelmarik
    missing = [f"{prefix}{name}" for prefix, mod in (("", module), ("mcp.", module.mcp), ("a2a.", module.a2a))
               for name in dir(mod) if not name.startswith("_") and isinstance(getattr(mod, name), type)
               and not (getattr(mod, name).__doc__ or "").strip()]
    assert missing == []
