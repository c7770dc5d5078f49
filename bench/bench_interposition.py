"""Receipt-journaled model calls: one call through a strict runtime profile
(turn assembly, provider-phase hooks, dispatch and outcome receipts in SQLite)
against the same call made on the provider directly.

The provider is the engine's own (an in-process echo of the test kit), so the
figure is the added cost of the profile per call; the direct call crosses the
same boundary (parameters copied, lock released). Goals: with in-memory
receipts at most +5 us per call over the direct call; with SQLite receipts well
under a millisecond besides the two transactions a call journals. Rounds of
the three alternate; best and median of each."""

import os
import statistics
import tempfile
import time

import zelmarik_engine as z
from zelmarik_engine import _zelmarik_testkit as tk

CALLS = 500
ROUNDS = 7


def params():
    p = z.CompletionParams()
    p.model = "m"
    m = z.ChatMessage()
    m.role, m.content = "user", "hello " * 20
    p.messages.append(m)
    return p


def epoch():
    d = z.ContextEpochData()
    d.run_id, d.sequence, d.feed_id = "run", 1, "feed"
    return z.ContextEpoch.create(d)


def main():
    provider = tk.make_waiting_provider(0.0)
    p = params()
    with tempfile.TemporaryDirectory() as tmp:
        profile = z.StrictRuntimeProfile(
            provider=provider, context_store=z.SQLiteContextStore(os.path.join(tmp, "c.db")),
            dispatch_store=z.SQLiteProviderDispatchReceiptStore(os.path.join(tmp, "r.db")),
            hook_runtime=z.create_hook_runtime([], {}), provider_binding_identity="bench", max_input_tokens=0)
        profile.activate("owner", epoch())
        controller = profile.interposition
        memory = z.RuntimeInterpositionController(
            provider=provider, context_store=z.InMemoryContextStore(),
            dispatch_store=z.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="bench")
        memory.activate("owner", epoch())

        def direct():
            for _ in range(CALLS):
                tk.native_complete_with_token(provider, p, None)

        def through(target):
            def run():
                for _ in range(CALLS):
                    target.invoke(p)
            return run

        # Rounds of the three alternate; best and median per call of each.
        names = ("direct", "profile, SQLite receipts", "controller, in-memory receipts")
        fns = (direct, through(profile), through(memory))
        times = {name: [] for name in names}
        for _ in range(ROUNDS):
            for name, fn in zip(names, fns):
                times[name].append(_timed(fn) / CALLS * 1e6)
        base_best, base_median = min(times["direct"]), statistics.median(times["direct"])
        for name in names:
            best, median = min(times[name]), statistics.median(times[name])
            extra = "" if name == "direct" else (
                f"  added: best +{best - base_best:.1f} us, median +{median - base_median:.1f} us")
            print(f"{name:32s} best {best:7.1f} us, median {median:7.1f} us per call{extra}")
        print("goal: in-memory receipts add at most +5 us per call to the direct call")
        assert controller.active


def _timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


if __name__ == "__main__":
    main()
