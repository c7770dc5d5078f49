"""Text that a Python tool or provider hands the engine as bytes must be
UTF-8: the engine keeps it in the run's state, stores it, and reads it back.
Bytes that are not are refused where they enter, naming the tool or the
provider, and the thread stays readable and runnable."""

import pytest

import zelmarik_engine as zk

from weather_agent import ASK, Model, Tool, agent


def spoil_content(c):
    c.message.content = b"caf\xe9"


def spoil_arguments(c):
    if c.message.tool_calls:
        c.message.tool_calls[0].arguments = b"{\xff}"


def spoil_role(c):
    c.message.role = b"\xc3"


def refused_as(error, text):
    def check(caught):
        assert isinstance(caught, error), caught
        assert any(text in t for t in [str(caught)] + getattr(caught, "__notes__", [])), \
            (str(caught), getattr(caught, "__notes__", None))
    return check


CASES = {
    "tool execute bytes": (None, b"\xff\xfe", refused_as(UnicodeDecodeError, (
        "zelmarik: execute(args) of the Python tool Tool returned bytes that are not UTF-8 text; a tool returns a "
        "str"))),
    # a message's content is checked as it is set, inside the provider
    "provider content": (spoil_content, "sunny", refused_as(ValueError, (
        "content must be UTF-8 text; got bytes that are not UTF-8 (at byte 3)"))),
    "provider tool call arguments": (spoil_arguments, "sunny", refused_as(RuntimeError, (
        "the provider 'model' answered a message whose tool_calls[0].arguments is not UTF-8 text"))),
    "provider role": (spoil_role, "sunny", refused_as(RuntimeError, (
        "the provider 'model' answered a message whose role is not UTF-8 text"))),
}


@pytest.mark.parametrize("spoil, answer, refused", CASES.values(), ids=CASES.keys())
def test_bytes_that_are_not_utf8_are_refused_where_they_enter(tmp_path, spoil, answer, refused):
    model, tool = Model(spoil=spoil), Tool(answer)
    engine = agent(model, [tool], zk.SqliteCheckpointStore(str(tmp_path / "runs.db")))
    with pytest.raises(Exception) as caught:
        engine.run(zk.RunConfig("t1", input=ASK))
    refused(caught.value)
    # Nothing unreadable was stored: the thread reads back and runs on.
    engine.get_state("t1")
    model.spoil, tool.answer = None, "sunny"
    result = engine.run(zk.RunConfig("t1", input=ASK))
    assert result.output["messages"][-1]["content"] == "done"
    engine.get_state("t1")


@pytest.mark.parametrize("answer", [b"caf\xc3\xa9", bytearray(b"ok"), "caf\u00e9"], ids=["utf8 bytes", "bytearray",
                                                                                         "str"])
def test_text_that_is_utf8_is_taken_as_it_comes(answer):
    result = agent(Model(), [Tool(answer)]).run(zk.RunConfig(input=ASK))
    expected = answer if isinstance(answer, str) else bytes(answer).decode()
    assert result.output["messages"][2]["content"] == expected


def run_on_thread(store, thread_id):
    agent(Model(), [Tool("sunny")], store).run(zk.RunConfig(thread_id, input=ASK))


def save_with(field):
    def save(store, bad):
        cp = zk.Checkpoint()
        cp.thread_id, cp.id = "t1", zk.Checkpoint.generate_id()
        setattr(cp, field, bad)
        store.save(cp)
    return save


# A thread id is refused where it enters, before any store sees it
# (module/text_arguments.hpp); the other ids by the store itself.
IDS = {
    "run thread_id": (run_on_thread, "^thread_id must be UTF-8 text"),
    "saved thread_id": (save_with("thread_id"), "^thread_id must be UTF-8 text"),
    "saved checkpoint id": (save_with("id"), "SqliteCheckpointStore: checkpoint id is not UTF-8 text"),
    "saved parent_id": (save_with("parent_id"), "SqliteCheckpointStore: parent_id is not UTF-8 text"),
}


@pytest.mark.asan
@pytest.mark.parametrize("write, refusal", IDS.values(), ids=IDS.keys())
def test_an_id_that_is_not_utf8_is_refused_before_a_row_is_written(tmp_path, write, refusal):
    store = zk.SqliteCheckpointStore(str(tmp_path / "runs.db"))
    with pytest.raises(ValueError, match=refusal):
        write(store, b"t\xff")
    # No row the store's own reader refuses: every thread still reads.
    assert store.list("t1") == [] and store.load_latest("t\ufffd") is None
    engine = agent(Model(), [Tool("sunny")], store)
    with pytest.raises(ValueError, match="^thread_id must be UTF-8 text"):
        engine.get_state(b"t\xff")
    engine.run(zk.RunConfig("t1", input=ASK))
    engine.get_state("t1")
