#!/usr/bin/env python3
"""Reads `perf script` output (samples with call chains, leaf first) from stdin and sorts each
sample's time into the layer that owns it: the innermost frame that belongs to a layer decides.
Frames of unowned code (the C/C++ libraries, the allocator, the kernel, the shared value type
graphql::Value) are charged to the layer that called them.

  front+engine  HTTP front (ormel::, boost::asio/beast, fennservice::) and the GraphQL engine
                (graphql::: parse, validate, execute machinery, JSON output)
  resolvers     graphqlresolve::, dataschema::, the application's plug-ins
  database      sqldb::, kavrindriver::, kavrin::, SQLite
  other         no owned frame (threads outside the request path)

Prints one line per layer: name, samples, share of the owned samples; the front/engine split of the
first; with an argument N, the N frames that decided the most samples; then the goal check.
Arguments: [N [sampling frequency, requests served while sampling]].
"""
import re
import sys

LAYERS = ("front+engine", "resolvers", "database")
# Leading "void " and other return types of template functions are dropped before matching.
RET = re.compile(r"^(?:(?:const |unsigned |signed )?[\w:]+(?:<.*?>)?[\s*&]+)(?=[\w:~]+::)")


def owner(sym, dso):
    if "libsqlite3" in dso:
        return "database"
    if "appgraphqlschema" in dso or "appdbschema" in dso:
        return "resolvers"
    if sym.startswith("sqlite3") and "fennservice" in dso:
        return "database"
    s = RET.sub("", sym, count=1) if not sym.startswith(("std::", "boost::", "graphql", "ormel", "fenn",
                                                          "sqldb", "kavrin", "dataschema")) else sym
    if s.startswith(("sqldb::", "kavrindriver::", "kavrin::")):
        return "database"
    if s.startswith(("graphqlresolve::", "dataschema::", "fennplugin::")):
        return "resolvers"
    if s.startswith(("graphql::Value::", "graphql::Value(", "graphql::HostObject", "graphql::NumberText")):
        return None  # the shared value type: charged to its caller
    if s.startswith(("graphql::", "ormel::", "fennservice::", "boost::asio::", "boost::beast::")):
        return "front+engine"
    return None


def main():
    counts = {k: 0 for k in LAYERS}
    sub = {"front": 0, "engine": 0}
    top = {}
    ntop = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    # With the sampling frequency and the requests served while perf sampled: CPU time per request.
    per_req = float(sys.argv[3]) / float(sys.argv[2]) if len(sys.argv) > 3 and float(sys.argv[3]) > 0 else 0.0
    other = 0
    frames = []
    frame_re = re.compile(r"^\s+[0-9a-f]+\s+(.*)\s+\((.*)\)\s*$")

    def flush():
        nonlocal other
        if not frames:
            return
        for sym, dso in frames:
            o = owner(sym, dso)
            if o:
                counts[o] += 1
                if o == "front+engine":
                    sub["engine" if RET.sub("", sym, count=1).startswith("graphql::") or sym.startswith("graphql::") else "front"] += 1
                name = re.sub(r"\(.*", "", sym.replace("(anonymous namespace)", "{anon}"))
                key = (o, (name if name != "[unknown]" else f"[{dso.rsplit('/', 1)[-1]}]")[:110])
                top[key] = top.get(key, 0) + 1
                break
        else:
            other += 1
        frames.clear()

    for line in sys.stdin:
        if not line.strip():
            flush()
            continue
        m = frame_re.match(line)
        if m:
            sym = re.sub(r"\+0x[0-9a-f]+$", "", m.group(1))
            frames.append((sym, m.group(2)))
        else:
            flush()  # a sample header line
    flush()
    owned = sum(counts.values())
    if owned == 0:
        print("no owned samples", file=sys.stderr)
        return 1
    for k in LAYERS:
        us = f"  {1e6 * counts[k] / float(sys.argv[2]) / float(sys.argv[3]):7.1f} us CPU per request" if per_req else ""
        print(f"{k:13s} {counts[k]:8d} samples  {100.0 * counts[k] / owned:5.1f} %{us}")
    print(f"{'(other)':13s} {other:8d} samples  ({100.0 * other / (owned + other):.1f} % of all, not in the shares)")
    print(f"  of which HTTP front {100.0 * sub['front'] / owned:.1f} %, GraphQL engine {100.0 * sub['engine'] / owned:.1f} %")
    for (o, sym), n in sorted(top.items(), key=lambda kv: -kv[1])[:ntop]:
        print(f"    {100.0 * n / owned:5.1f} %  {o:13s} {sym}")
    share = counts["front+engine"] / owned
    verdict = "met" if share < 0.25 else "NOT met"
    print(f"goal: front+engine < 25 % of a request's time: {100 * share:.1f} % -> {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
