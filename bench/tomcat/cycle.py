#!/usr/bin/env python3
"""The pull cycle of a Tomcat module, step by step, from a perf trace of run.sh --trace.

Input (in --work): trace.txt (perf script -F tid,cpu,time,event,trace --ns of scheduler events on
the server cores and the read/write/epoll system calls of the gateway's threads and the worker's
Java-side and connector threads), trace.comm ("<tid> <name>"), trace.fd (ls -l of /proc/<pid>/fd,
each line prefixed by the pid) and trace.ss (ss -xn).

One cycle runs from one "pullreq" written by the module's pull thread to the next one:

  pullreq written -> the gateway thread that reads it is woken and waits for a core
  -> it runs and reads the "pullreq" -> it writes the "message" -> the pull thread is woken and
  waits for a core -> its read returns the "message" -> it writes the next "pullreq".

Each step is the time between two of these points (a step whose point did not happen, say a
thread that was not asleep, is 0), so the steps of a cycle add up to the cycle. Printed: mean,
median and 90th percentile of each step over all cycles of the trace, how often each wake-up
happened, who wrote the "message" (the thread that read the "pullreq": a request was queued; a
web I/O thread: the pull waited for an HTTP request), and per thread group the CPU time and the
run-queue wait (woken -> on a core) per request, with what kept the cores busy meanwhile.
"""
import argparse
import collections
import os
import re
import statistics
import sys

# x86_64 system call numbers.
READS = {0: "read", 17: "pread", 19: "readv", 45: "recvfrom", 47: "recvmsg"}
WRITES = {1: "write", 18: "pwrite", 20: "writev", 44: "sendto", 46: "sendmsg"}
EPOLL = {232, 281, 441}

LINE = re.compile(r"^\s*(\d+)\s+\[(\d+)\]\s+(\d+)\.(\d+):\s+(\S+):\s*(.*)$")
ENTER = re.compile(r"NR (\d+) \(([0-9a-f]+)")
EXIT = re.compile(r"NR (\d+) = (-?\d+)")
SWITCH = re.compile(r"prev_pid=(\d+) .*prev_state=(\S+) ==> next_comm=(.*) next_pid=(\d+)")
WAKING = re.compile(r"pid=(\d+) prio=")


def group(name):
    if name.startswith("tomcatuds-reque"):
        return "worker: request threads (replay)"
    if name.startswith("tomcatuds-"):
        return "worker: pull thread"
    if name.startswith("http-nio"):
        return "worker: Tomcat connector threads"
    if name.startswith("web-"):
        return "gateway: web I/O threads"
    return "gateway: socket threads (\"gateway\")"


def load(work):
    comm = {}
    with open(os.path.join(work, "trace.comm")) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                comm[int(parts[0])] = parts[1]
    events = []
    with open(os.path.join(work, "trace.txt")) as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            tid, cpu, sec, frac, ev, rest = m.groups()
            t = int(sec) * 1_000_000_000 + int(frac.ljust(9, "0")[:9])
            events.append((t, int(tid), int(cpu), ev, rest))
    events.sort(key=lambda e: e[0])
    return comm, events


def socket_fds(work):
    """{(pid, fd): inode} and {inode: peer inode} of the Unix sockets."""
    fds = {}
    fdre = re.compile(r"^(\d+) .* (\d+) -> socket:\[(\d+)\]")
    with open(os.path.join(work, "trace.fd")) as f:
        for line in f:
            m = fdre.match(line)
            if m:
                fds[(int(m.group(1)), int(m.group(2)))] = int(m.group(3))
    peer = {}
    with open(os.path.join(work, "trace.ss")) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 8 and parts[0] == "u_str" and parts[-2] == "*":
                peer[int(parts[-3])] = int(parts[-1])
                peer[int(parts[-1])] = int(parts[-3])
    return fds, peer


def pct(values, q):
    if not values:
        return 0.0
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--gateway", type=int, required=True, help="the gateway's pid")
    ap.add_argument("--cpus", default="")
    args = ap.parse_args()
    comm, events = load(args.work)
    if not events:
        print("cycle: no events traced")
        return 1
    gw_tids = {t for t, n in comm.items() if os.path.exists(f"/proc/{args.gateway}/task/{t}") or
               not (n.startswith("tomcatuds") or n.startswith("http-nio"))}
    pull_tids = [t for t, n in comm.items() if n.startswith("tomcatuds-") and not n.startswith("tomcatuds-reque")
                 and not n.startswith("tomcatuds-timer")]

    # System calls: enter paired with exit per thread.
    pending = {}
    cpu_of = {}  # (tid, enter time) -> cpu
    calls = []  # (t_enter, t_exit, tid, nr, fd, ret)
    for t, tid, cpu, ev, rest in events:
        if ev == "raw_syscalls:sys_enter":
            m = ENTER.match(rest)
            if m:
                pending[tid] = (t, int(m.group(1)), int(m.group(2), 16))
                cpu_of[(tid, t)] = cpu
        elif ev == "raw_syscalls:sys_exit":
            m = EXIT.match(rest)
            if m and tid in pending:
                t0, nr, fd = pending.pop(tid)
                if nr == int(m.group(1)):
                    calls.append((t0, t, tid, nr, fd, int(m.group(2))))
    calls.sort()

    # The pull thread: the one of the module threads that writes most; its fd is the pull link.
    writes_of = collections.Counter((c[2], c[4]) for c in calls if c[2] in pull_tids and c[3] in WRITES)
    if not writes_of:
        print("cycle: no pull thread writes traced")
        return 1
    (pull, jfd), _ = writes_of.most_common(1)[0]
    # The gateway's end of the pull link: through the socket inodes, else the gateway fd that
    # reads frames of the "pullreq" length.
    fds, peer = socket_fds(args.work)
    gw_inodes = {ino: f for (p, f), ino in fds.items() if p == args.gateway}
    gfd = None
    for (p, f), ino in fds.items():
        if p != args.gateway and f == jfd and peer.get(ino) in gw_inodes:
            gfd = gw_inodes[peer[ino]]
    pull_len = collections.Counter(c[5] for c in calls if c[2] == pull and c[4] == jfd and c[3] in WRITES)
    plen = pull_len.most_common(1)[0][0]
    if gfd is None:
        gfd = collections.Counter(c[4] for c in calls if c[2] in gw_tids and c[3] in READS and c[5] == plen
                                  ).most_common(1)[0][0]

    # Scheduler: wakings per target, switch-ins per thread, and who ran on each cpu.
    wakings = collections.defaultdict(list)   # target tid -> [(t, waker)]
    switch_in = collections.defaultdict(list)  # tid -> [t]
    run = collections.Counter()               # tid -> ns on a core (in the trace window)
    delay = collections.defaultdict(list)     # tid -> [run-queue waits ns]
    occupant = collections.Counter()          # during our threads' waits: who ran ("own"/"other")
    on_cpu = {}                               # cpu -> (tid, since)
    waiting = {}                              # tid -> woken at
    ours = set(comm)
    cpu_slices = collections.defaultdict(list)  # cpu -> [(start, end, tid)]
    slices = collections.defaultdict(list)      # our tid -> [(start, end, "run" | "wait")]
    run_since = {}
    names = {}
    for t, tid, cpu, ev, rest in events:
        if ev == "sched:sched_waking":
            m = WAKING.search(rest)
            if m:
                target = int(m.group(1))
                wakings[target].append((t, tid))
                # A thread woken before it got off its core was never asleep.
                if target not in run_since:
                    waiting.setdefault(target, t)
        elif ev == "sched:sched_switch":
            m = SWITCH.search(rest)
            if not m:
                continue
            prev, state, nxt = int(m.group(1)), m.group(2), int(m.group(4))
            names.setdefault(nxt, m.group(3))
            if cpu in on_cpu:
                who, since = on_cpu[cpu]
                run[who] += t - since
                cpu_slices[cpu].append((since, t, who))
            on_cpu[cpu] = (nxt, t)
            if state.startswith("R"):
                waiting[prev] = t  # preempted: waits on the run queue from now
            else:
                waiting.pop(prev, None)
            switch_in[nxt].append(t)
            if prev in ours and prev in run_since:
                slices[prev].append((run_since.pop(prev), t, "run", cpu))
            if nxt in waiting:
                w = waiting.pop(nxt)
                if nxt in ours:
                    delay[nxt].append(t - w)
                    slices[nxt].append((w, t, "wait", cpu))
            if nxt in ours:
                run_since[nxt] = t

    import bisect

    def first_after(seq, t, limit=None):
        i = bisect.bisect_left(seq, t)
        if i < len(seq) and (limit is None or seq[i] <= limit):
            return seq[i]
        return None

    wake_t = {k: [w[0] for w in v] for k, v in wakings.items()}

    def last_waking(tid, lo, hi):
        seq = wake_t.get(tid, [])
        i = bisect.bisect_right(seq, hi) - 1
        if i >= 0 and seq[i] >= lo:
            return seq[i]
        return None

    for v in slices.values():
        v.sort()
    starts = {tid: [x[0] for x in v] for tid, v in slices.items()}

    def split(tid, lo, hi):
        """ns the thread ran and ns it waited for a core within [lo, hi)."""
        out = {"run": 0, "wait": 0}
        seq = slices.get(tid, [])
        i = max(0, bisect.bisect_right(starts.get(tid, []), lo) - 1)
        while i < len(seq) and seq[i][0] < hi:
            a, b, kind, _ = seq[i]
            out[kind] += max(0, min(b, hi) - max(a, lo))
            i += 1
        return out["run"], out["wait"]

    pull_writes = [c for c in calls if c[2] == pull and c[4] == jfd and c[3] in WRITES]
    pull_reads = [c for c in calls if c[2] == pull and c[4] == jfd and c[3] in READS and c[5] > 0]
    gw_reads = [c for c in calls if c[2] in gw_tids and c[4] == gfd and c[3] in READS and c[5] > 0]
    gw_writes = [c for c in calls if c[2] in gw_tids and c[4] == gfd and c[3] in WRITES and c[5] > 0]
    gr_t = [c[0] for c in gw_reads]
    gw_t = [c[0] for c in gw_writes]
    pr_t = [c[1] for c in pull_reads]

    steps = ["pull thread: write of the \"pullreq\"",
             "gateway thread: woken, waits for a core",
             "gateway thread: on a core until it reads the \"pullreq\"",
             "gateway: \"pullreq\" read until the \"message\" is written",
             "pull thread: woken, waits for a core",
             "pull thread: on a core until its read returns the \"message\"",
             "pull thread: \"message\" read until the next \"pullreq\""]
    per_step = [[] for _ in steps]
    run_step = [[] for _ in steps]
    wait_step = [[] for _ in steps]
    hand = []
    turns = []
    epoll_exit = collections.defaultdict(list)
    epoll_enter = collections.defaultdict(list)
    futex_enter = collections.defaultdict(list)
    futex_by_enter = {}
    for c in calls:
        if c[3] in EPOLL:
            epoll_enter[c[2]].append(c[0])
            epoll_exit[c[2]].append(c[1])
        elif c[3] == 202:
            futex_enter[c[2]].append(c[0])
            futex_by_enter[c[0]] = c
    pull_reads_all = [c for c in calls if c[2] == pull and c[4] == jfd and c[3] in READS]
    pra_t = [c[0] for c in pull_reads_all]
    cycles = []
    gw_woken = pull_woken = 0
    writer = collections.Counter()
    gw_busy = 0
    for a, b in zip(pull_writes, pull_writes[1:]):
        w0, w0x, w1 = a[0], a[1], b[0]
        i = bisect.bisect_left(gr_t, w0)
        if i >= len(gw_reads) or gw_reads[i][0] > w1:
            continue
        rd = gw_reads[i]
        j = bisect.bisect_left(gw_t, rd[0])
        if j >= len(gw_writes) or gw_writes[j][0] > w1:
            continue
        wr = gw_writes[j]
        k = bisect.bisect_left(pr_t, wr[0])
        if k >= len(pull_reads) or pull_reads[k][1] > w1:
            continue
        pr = pull_reads[k]
        g = rd[2]
        gwk = last_waking(g, w0, rd[0])
        gin = first_after(switch_in.get(g, []), gwk, rd[0]) if gwk is not None else None
        if gwk is not None:
            gw_woken += 1
        else:
            gw_busy += 1
        pwk = last_waking(pull, wr[0], pr[1])
        pin = first_after(switch_in.get(pull, []), pwk, pr[1]) if pwk is not None else None
        if pwk is not None:
            pull_woken += 1
        writer[group(comm.get(wr[2], "?")) + (" (the reader)" if wr[2] == g else "")] += 1
        points = [w0, w0x, gin if gin is not None else w0x, rd[0], wr[0], pin if pin is not None else wr[0],
                  pr[1], w1]
        # The gateway's wake-up ends where it is put on a core; the waking itself lies within the write.
        for s in range(len(steps)):
            per_step[s].append(max(0, points[s + 1] - points[s]))
            who = g if 1 <= s <= 3 else pull
            r, w = split(who, points[s], points[s + 1])
            run_step[s].append(r)
            wait_step[s].append(w)
        # Off the cycle: the pull thread from its "pullreq" to its next read (the hand-over).
        nxt_read = [c for c in pull_reads_all[bisect.bisect_left(pra_t, w0x):][:1]]
        if nxt_read:
            r, w = split(pull, w0x, nxt_read[0][0])
            hand.append((nxt_read[0][0] - w0x, r, w, nxt_read[0][0] > wr[0]))
        cycles.append(w1 - w0)
        turns.append((a, rd, wr, pr, b))

    if not cycles:
        print("cycle: no whole cycle found (pull fd %d, gateway fd %s)" % (jfd, gfd))
        return 1
    span = (events[-1][0] - events[0][0]) / 1e9
    n = len(cycles)
    print(f"pull cycles traced: {n} in {span:.2f} s ({n / span:.0f} per s); pull link: fd {jfd} in the worker, "
          f"fd {gfd} in the gateway")
    print(f"cycle: mean {statistics.mean(cycles) / 1e3:.1f} us, median {pct(cycles, .5) / 1e3:.1f} us, "
          f"p90 {pct(cycles, .9) / 1e3:.1f} us")
    long_ = [c for c in cycles if c > 10_000_000]
    if long_:
        short = [c for c in cycles if c <= 10_000_000]
        print(f"  of which {len(long_)} over 10 ms ({sum(long_) / 1e6:.1f} ms in all, {sum(long_) / sum(cycles):.2f} of "
              f"the traced time: a thread runnable but its core showed no event, e.g. the virtual CPU not running); "
              f"the others: mean {statistics.mean(short) / 1e3:.1f} us")
    print(f"{'step':64s} {'mean us':>8s} {'p50 us':>7s} {'p90 us':>7s} {'share':>6s} {'running':>8s} "
          f"{'waiting':>8s} {'asleep':>7s}")
    total = sum(cycles)
    for s, name in enumerate(steps):
        v = per_step[s]
        print(f"  {name:62s} {statistics.mean(v) / 1e3:8.1f} {pct(v, .5) / 1e3:7.1f} {pct(v, .9) / 1e3:7.1f} "
              f"{sum(v) / total:6.2f} {statistics.mean(run_step[s]) / 1e3:8.1f} "
              f"{statistics.mean(wait_step[s]) / 1e3:8.1f} "
              f"{(statistics.mean(v) - statistics.mean(run_step[s]) - statistics.mean(wait_step[s])) / 1e3:7.1f}")
    print("  (running / waiting / asleep: mean us the thread of the step was on a core / runnable but waiting for"
          " one / neither, e.g. stopped at a JVM safepoint)")
    if hand:
        late = sum(1 for h in hand if h[3]) / len(hand)
        print(f"pull thread from its \"pullreq\" to its next read (the hand-over to a request thread): mean "
              f"{statistics.mean(h[0] for h in hand) / 1e3:.1f} us (running {statistics.mean(h[1] for h in hand) / 1e3:.1f}, "
              f"waiting for a core {statistics.mean(h[2] for h in hand) / 1e3:.1f}, preempted in "
              f"{sum(1 for h in hand if h[2] > 0) / len(hand):.2f} of the cycles); still not reading when the "
              f"\"message\" came: {late:.2f} of the cycles")
        same = sum(1 for a, rd, wr, pr, b in turns if cpu_of.get((rd[2], rd[0])) == cpu_of.get((pull, b[0])))
        print(f"gateway thread read the \"pullreq\" on the core the pull thread wrote it from: "
              f"{same / len(turns):.2f} of the cycles")
    print(f"gateway thread asleep when the \"pullreq\" came (woken): {gw_woken / n:.2f} of the cycles, "
          f"busy/awake: {gw_busy / n:.2f}; pull thread woken by the \"message\": {pull_woken / n:.2f}")
    print("who wrote the \"message\": " + ", ".join(f"{k} {v / n:.2f}" for k, v in writer.most_common()))

    # The floor of each turn: its steps between system calls, over the turns its thread ran through
    # without waiting for a core.
    def turn_table(title, tid, marks_of):
        rows = collections.defaultdict(list)
        for marks in marks_of:
            if any(m is None for _, m in marks):
                continue
            if split(tid, marks[0][1], marks[-1][1])[1] > 0:
                continue
            for (name, a), (_, b) in zip(marks, marks[1:]):
                rows[name].append(b - a)
        if not rows:
            return
        any_row = next(iter(rows.values()))
        print(f"{title} ({len(any_row)} turns without a wait for a core), median us:")
        total = 0.0
        for name, v in rows.items():
            total += pct(v, .5) / 1e3
            print(f"  {name:70s} {pct(v, .5) / 1e3:7.1f}")
        print(f"  {'sum':70s} {total:7.1f}")

    def last_before(seq, t):
        i = bisect.bisect_left(seq, t) - 1
        return seq[i] if i >= 0 else None

    gw_marks = []
    pull_marks = []
    for a, rd, wr, pr, b in turns:
        g = rd[2]
        if wr[2] == g:
            ep_exit = last_before(epoll_exit.get(g, []), rd[0])
            ep_next = first_after(epoll_enter.get(g, []), wr[1])
            gw_marks.append([("epoll_wait returns -> read of the \"pullreq\" begins", ep_exit),
                             ("read of the \"pullreq\" (system call)", rd[0]),
                             ("\"pullreq\" read -> write of the \"message\" begins", rd[1]),
                             ("write of the \"message\" (system call)", wr[0]),
                             ("\"message\" written -> epoll_wait again (a read that finds nothing between)",
                              wr[1]),
                             ("end", ep_next)])
        fx = first_after(futex_enter.get(pull, []), b[1])
        nr = [c for c in pull_reads_all[bisect.bisect_left(pra_t, b[1]):][:1]]
        fxc = futex_by_enter.get(fx)
        pull_marks.append([("read returns the \"message\" -> write of the \"pullreq\" begins", pr[1]),
                           ("write of the \"pullreq\" (system call)", b[0]),
                           ("\"pullreq\" written -> hand-over wakes a request thread", b[1]),
                           ("the wake (futex system call)", fx),
                           ("the wake returns -> the next read begins", fxc[1] if fxc else None),
                           ("end", nr[0][0] if nr else None)])
    if gw_marks:
        g0 = collections.Counter(t[2] for _, t, _, _, _ in turns).most_common(1)[0][0]
        turn_table("gateway socket thread's turn per cycle", g0,
                   [m for m, (_, rd, _, _, _) in zip(gw_marks, turns) if rd[2] == g0])
    turn_table("pull thread's turn per cycle", pull, pull_marks)

    # The gateway's turns on the answers: the reply link is the gateway's other socket to the
    # worker that reads most; a turn runs from epoll_wait returning to the next epoll_wait.
    worker_inodes = {ino for (p, f), ino in fds.items() if p != args.gateway}
    other = collections.Counter(c[4] for c in calls if c[2] in gw_tids and c[3] in READS and c[5] > 0 and
                                c[4] != gfd and peer.get(fds.get((args.gateway, c[4]))) in worker_inodes)
    if other:
        rfd = other.most_common(1)[0][0]
        answers = [c for c in calls if c[2] in gw_tids and c[4] == rfd and c[3] in READS and c[5] > 0]
        per_turn = collections.defaultdict(list)
        for c in answers:
            ep = last_before(epoll_exit.get(c[2], []), c[0])
            per_turn[(c[2], ep)].append(c)
        lengths, counts, pulls_in = [], [], 0
        for (tid, ep), cs in per_turn.items():
            nxt = first_after(epoll_enter.get(tid, []), cs[-1][1])
            if ep is None or nxt is None or split(tid, ep, nxt)[1] > 0:
                continue
            if any(ep <= x < nxt for x in gr_t):
                pulls_in += 1
                continue
            lengths.append(nxt - ep)
            counts.append(len(cs))
        if lengths:
            print(f"gateway socket thread's turns on the answers (reply link: fd {rfd} in the gateway; "
                  f"{len(lengths)} turns without a wait or a \"pullreq\"): median {pct(lengths, .5) / 1e3:.1f} us "
                  f"(epoll_wait returns -> epoll_wait again), {statistics.mean(counts):.2f} reads of the reply "
                  f"link per turn; answer reads per pull cycle: {len(answers) / n:.2f}")

    # Per thread group: CPU and run-queue waits per cycle (one request per cycle).
    by_group = collections.defaultdict(lambda: [0, [], set()])
    for tid in ours:
        g = by_group[group(comm[tid])]
        g[0] += run.get(tid, 0)
        g[1].extend(delay.get(tid, []))
        if run.get(tid, 0) > 0:
            g[2].add(tid)
    print(f"per thread group over the trace, per pull cycle: CPU on a core, run-queue waits (woken or "
          f"preempted -> on a core)")
    print(f"  {'group':42s} {'threads':>7s} {'CPU us':>7s} {'waits':>6s} {'wait us':>8s} {'wait p50':>8s} "
          f"{'wait p90':>8s}")
    for name, (ns, waits, tids) in sorted(by_group.items(), key=lambda kv: -kv[1][0]):
        if ns == 0:
            continue
        print(f"  {name:42s} {len(tids):7d} {ns / n / 1e3:7.1f} {len(waits) / n:6.2f} {sum(waits) / n / 1e3:8.1f} "
              f"{pct(waits, .5) / 1e3:8.1f} {pct(waits, .9) / 1e3:8.1f}")
    # What held the cores while the cycle's two threads waited for one.
    for cpu in cpu_slices:
        cpu_slices[cpu].sort()
    cpu_starts = {cpu: [x[0] for x in v] for cpu, v in cpu_slices.items()}
    held = collections.Counter()
    cycle_tids = {pull} | {t for t in ours if group(comm[t]).startswith("gateway: socket")}
    for tid in cycle_tids:
        for a, b, kind, cpu in slices.get(tid, []):
            if kind != "wait" or cpu not in cpu_slices:
                continue
            # The core it was put on at the end of the wait.
            seq = cpu_slices[cpu]
            i = max(0, bisect.bisect_right(cpu_starts[cpu], a) - 1)
            while i < len(seq) and seq[i][0] < b:
                x, y, who = seq[i]
                if who != tid:
                    n_ = comm.get(who) or names.get(who, "?")
                    ownname = re.match(r"(tomcatuds|http-nio|web-|gateway)", n_)
                    key = "idle" if who == 0 else group(n_) if ownname else re.sub(r"[0-9]+", "N", n_)
                    held[key] += max(0, min(y, b) - max(x, a))
                i += 1
    if held:
        tot = sum(held.values())
        print("while the pull thread or a gateway socket thread waited for a core, their core ran: " +
              ", ".join(f"{k} {v / tot:.2f}" for k, v in held.most_common(8)))
    busy_own = sum(run[t] for t in ours)
    busy_all = sum(v for t, v in run.items() if t != 0)
    ncpu = len(cpu_slices) or 1
    print(f"server cores ({args.cpus or ncpu}): busy {busy_all / 1e9 / span:.2f} of {ncpu} cores, of which "
          f"{busy_own / 1e9 / span:.2f} our traced threads, {(busy_all - busy_own) / 1e9 / span:.2f} other tasks (the worker's other threads, modhost, other programs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
