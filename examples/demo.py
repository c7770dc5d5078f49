"""Smoke demo of the package: imports the module and shows its version and a
value crossing the boundary. (Replaced by a real graph run once the engine
lands.)"""

import zelmarik_engine as ze

print("zelmarik_engine", ze.__version__)
print(ze._zelmarik.__doc__.splitlines()[0])
try:
    from zelmarik_engine import _zelmarik_testkit as tk
except ImportError:
    tk = None
if tk is not None:
    sample = {"messages": [{"role": "user", "content": "hi"}], "step": 1, "ok": True}
    print("round trip:", tk.roundtrip(sample))
