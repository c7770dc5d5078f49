"""The program and node types the host tests share (also imported by the
child interpreters of the thread tests)."""

import time

import zelmarik_engine as zk


class Trail(zk.GraphNode):
    def run(self, input):  # noqa: A002
        return zk.NodeResult([zk.ChannelWrite("trail", [self.get_name()])])


class Sleepy(zk.GraphNode):
    def run(self, input):  # noqa: A002
        time.sleep(float(input.state.get("seconds") or 2.0))
        return None


class Boom(zk.GraphNode):
    def run(self, input):  # noqa: A002
        raise ValueError("boom from the node")


class Approve(zk.GraphNode):
    def run(self, input):  # noqa: A002
        if input.ctx.resume_value is None:
            raise zk.NodeInterrupt("approve?", {"node": self.get_name()})
        return zk.NodeResult([zk.ChannelWrite("approved", input.ctx.resume_value)])


for name, cls in [("host_trail", Trail), ("host_sleep", Sleepy), ("host_boom", Boom), ("host_approve", Approve)]:
    zk.NodeFactory.register_type(name, lambda n, c, ctx, cls=cls: cls(n))
zk.NodeFactory.register_type("host_effect_sleep", lambda n, c, ctx: Sleepy(n))

SOURCE = """
graph("two").channel("trail", { reducer: "append", default: [] })
  .node("a", "host_trail").node("b", "host_trail").edge(START, "a").edge("a", "b").edge("b", END);
graph("sleep").node("s", "host_sleep").edge(START, "s");
graph("effect").node("e", "host_effect_sleep").edge(START, "e");
graph("boom").node("x", "host_boom").edge(START, "x");
graph("approve").node("gate", "host_approve").edge(START, "gate");
entry(async (input, cmd) => {
  switch (input.mode) {
    case "sleep": return cmd.run("sleep", { seconds: input.seconds || 2 });
    case "effect": return cmd.run("effect", { seconds: 2 });
    case "boom": return cmd.run("boom", {});
    case "ask": { const answer = cmd.ask({ question: "go?" }); const out = cmd.run("two", {}); return { answer, trail: out.trail }; }
    case "approve": return cmd.run("approve", {});
    case "parallel": return cmd.parallel(Array.from({ length: input.n }, () => ["two", {}]));
    case "child": return input.depth > 0 ? cmd.child({ mode: "child", depth: input.depth - 1 }) : "leaf";
    case "children": { const out = []; for (let i = 0; i < input.n; i++) out.push(cmd.child({ mode: "child", depth: 0 })); return out; }
    case "ops": { for (let i = 0; i < input.n; i++) cmd.run("two", {}); return input.n; }
    case "loop": while (true) {}
    case "memory": { const keep = []; for (;;) keep.push(new Array(1 << 20).fill(1)); }
    case "recursion": { const f = (n) => f(n + 1) + 1; return f(0); }
    case "throw": throw new Error("thrown by the entry");
    case "compile": return cmd.compile('graph("dyn").node("a", "host_trail").edge(START, "a");');
    default: return cmd.run("two", input);
  }
});
"""


def snapshot():
    rb = zk.ProgramRegistryBuilder()
    for t in ("host_trail", "host_sleep", "host_boom", "host_approve"):
        rb.add_registered_node(t, "1.0.0", "sha256:0")
    rb.add_registered_node("host_effect_sleep", "1.0.0", "sha256:0", declared_effects=["sends_mail"])
    rb.add_registered_reducer("append", "1.0.0", "sha256:0")
    return rb.build()


def budget(**fields):
    b = zk.ProgramRunBudget()
    for k, v in fields.items():
        setattr(b, k, v)
    return b


def host_and_version(owner="tenant-a", threads=1, **ceiling):
    host = zk.LocalProgramHost(snapshot(), owner, budget(**ceiling), scheduler_threads=threads)
    version = host.compile_admit(zk.ProgramSource.from_javascript("host-program", SOURCE), zk.ProgramRunBudget())
    return host, version


def peak_rss_mib():
    """This process's own peak resident size in MiB (VmHWM): ru_maxrss keeps
    the parent's peak across fork and exec, so a child of a large test
    process would report its parent's."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


class Tokens(zk.Provider):
    """Every call costs 7 tokens."""

    def complete(self, params):
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        c.message.content = "ok"
        c.usage.prompt_tokens, c.usage.completion_tokens, c.usage.total_tokens = 3, 4, 7
        return c

    def get_name(self):
        return "tokens"


class Step(zk.GraphNode):
    def run(self, input):  # noqa: A002
        return zk.NodeResult([zk.ChannelWrite("n", (input.state.get("n") or 0) + 1)])


class Gate(zk.GraphNode):
    def run(self, input):  # noqa: A002
        if input.ctx.resume_value is None:
            raise zk.NodeInterrupt("go on?", None)
        return None
