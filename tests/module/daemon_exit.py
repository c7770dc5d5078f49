"""What the child interpreters of the exit and drop tests share (a child sees
this folder on its path): a little Python work, daemon threads that loop a
step until the main thread goes, and a dispatch whose provider error is
masked for a secret."""

import threading

import zelmarik_engine as zk

SECRET = "sk-live-0123456789abcdef"


def busy():
    # A little Python work: long enough for the lock to change hands in it.
    total = 0
    for i in range(2000):
        total += i
    return total


def in_daemons(make, step, threads=4):
    """Each of `threads` daemon threads makes its engine, then runs `step`
    over and over; returns, having printed "exiting", once every thread has
    finished one step and gone into the next.

    The threads that finished first wait for the others: stepping on, they
    would take the lock from the slowest one at every switch. Each says so as
    it goes into its next step, from its own code (a finalizer running on the
    main thread inside its wait must not)."""
    going = threading.Semaphore(0)
    on = threading.Event()
    stepping = threading.Semaphore(0)

    def body():
        engine = make()
        step(engine)
        going.release()
        on.wait()
        stepping.release()
        while True:
            step(engine)

    for _ in range(threads):
        threading.Thread(target=body, daemon=True).start()
    for _ in range(threads):
        assert going.acquire(timeout=120), "a thread never got going"
    on.set()
    for _ in range(threads):
        assert stepping.acquire(timeout=120), "a thread never stepped on"
    print("exiting", flush=True)


def masked_dispatch(provider):
    """Dispatches once to `provider`, through a journal whose secret is
    SECRET, and checks that the call fails with the secret masked."""
    epoch = zk.ContextEpochData()
    epoch.run_id, epoch.sequence, epoch.feed_id = "run", 1, "feed"
    c = zk.RuntimeInterpositionController(
        provider=provider, context_store=zk.InMemoryContextStore(),
        dispatch_store=zk.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="b",
        secrets=[SECRET])
    c.activate("owner", zk.ContextEpoch.create(epoch))
    p = zk.CompletionParams()
    p.model = "m"
    p.messages.append(zk.ChatMessage("user", "hi"))
    try:
        c.invoke(p)
    except ValueError as e:
        assert SECRET not in str(e)
        return
    raise AssertionError("the call did not fail")
