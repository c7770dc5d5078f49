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


def test_every_public_class_has_a_docstring():
    module = zk._zelmarik
    missing = [f"{prefix}{name}" for prefix, mod in (("", module), ("mcp.", module.mcp), ("a2a.", module.a2a))
               for name in dir(mod) if not name.startswith("_") and isinstance(getattr(mod, name), type)
               and not (getattr(mod, name).__doc__ or "").strip()]
    assert missing == []
