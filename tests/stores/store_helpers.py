"""Record builders shared by the store tests."""
import zelmarik_engine as z


def make_checkpoint(thread_id, values=None, **fields):
    cp = z.Checkpoint()
    cp.id = z.Checkpoint.generate_id()
    cp.thread_id = thread_id
    cp.channel_values = values if values is not None else {"messages": [], "count": 0}
    for name, value in fields.items():
        setattr(cp, name, value)
    return cp


def make_write(task_id, **fields):
    w = z.PendingWrite()
    w.task_id = task_id
    for name, value in fields.items():
        setattr(w, name, value)
    return w
