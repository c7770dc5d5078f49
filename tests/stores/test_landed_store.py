"""A store file written by the first landed version (tests/stores/landed,
made by make_landed_db.py with that build) still reads back record for record,
resumes, and takes new checkpoints next to the old ones."""
import json
import shutil
from pathlib import Path

import pytest

import zelmarik_engine as zk

import durable_graph
from landed import make_landed_db as landed

FIXTURE = Path(landed.__file__).resolve().parent


# landed_v1: the first landed build (d3c512b). row_per_channel: the last build
# of that layout (one row per channel in zelmarik_checkpoint_values, values
# shared between checkpoints), made by make_landed_db.py with commit 9b40f13
# and renamed. Both open, migrate and resume.
GENERATIONS = ["landed_v1", "row_per_channel"]


@pytest.fixture(params=GENERATIONS)
def landed_path(tmp_path, request):
    path = tmp_path / "landed.db"
    shutil.copyfile(FIXTURE / f"{request.param}.db", path)
    path.with_suffix(".json").write_bytes((FIXTURE / f"{request.param}.json").read_bytes())
    return str(path)


def test_every_record_reads_back_as_written(landed_path):
    expected = json.loads(Path(landed_path).with_suffix(".json").read_text(encoding="utf-8"))
    got = json.loads(json.dumps(landed.dump(zk.SqliteCheckpointStore(landed_path)), sort_keys=True))
    for thread in landed.THREADS:
        assert got[thread] == expected[thread], thread
    # Kinds of stored values that only a decoder tells apart.
    raw = {cp.id: cp.channel_values for cp in zk.SqliteCheckpointStore(landed_path).list("raw", 10)}
    assert raw["raw-0"]["f"] == 1.0 and isinstance(raw["raw-0"]["f"], float)
    assert raw["raw-2"] is None and raw["raw-3"] == "plain text"


def test_the_paused_run_resumes_and_the_finished_one_continues(landed_path):
    engine = durable_graph.engine(durable_graph.APPROVAL, "sqlite", landed_path)
    paused = engine.get_state("approval")
    assert paused["next"] == ["ask"]
    result = engine.resume("approval", "approved")
    assert not result.interrupted
    assert result.output == {"amount": 120, "prepared": 1, "approved": "approved"}
    history = engine.get_state_history("approval", 10)
    assert history[1].id == paused["checkpoint_id"] and history[0].parent_id == paused["checkpoint_id"]

    durable_graph.LIMIT = 7
    try:
        loop = durable_graph.engine(durable_graph.LOOP, "sqlite", landed_path)
        latest = loop.get_state_history("loop", 1)[0]
        assert latest.interrupt_phase == zk.CheckpointPhase.Completed and latest.channel_values["count"] == 4
        out = loop.run(zk.RunConfig("loop", max_steps=10, resume_if_exists=True)).output
    finally:
        durable_graph.LIMIT = 1_000_000
    assert out["count"] == 7 and out["log"] == [f"tick {i}" for i in range(1, 8)]
    store = zk.SqliteCheckpointStore(landed_path)
    # The new records follow the old ones, which are untouched.
    assert [c.channel_values["count"] for c in store.list("loop", 4)] == [7, 6, 5, 4]
    assert store.load_by_id(latest.id).channel_values == latest.channel_values
