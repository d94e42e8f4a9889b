#!/usr/bin/env python3
"""Runs the benchmarks --runs times, prints the tables of ratios at 1,000,000,
25,000,000 and 100,000,000 elements (each ratio the median of the runs' ratios, with
their spread), and draws throughput against n for every operation and peer.

    bench/run_bench.py [--build] [--build-dir build/bench] [--runs 3]
                       [--repetitions 5] [--min-time 0.05]
                       [--plot bench/throughput.png] [--json FILE]
                       [--markdown FILE]

Both sides of each comparison run in the same process, their repetitions
interleaved in random order (Google Benchmark's random interleaving), and
every figure of a run is the median over its repetitions; a ratio is taken
within one run, never across runs. The peers run on as many OpenMP threads
as the host backend's pool has workers, bound one to a core (OMP_PROC_BIND
and OMP_PLACES are set to close and cores unless the environment sets them):
an unbound OpenMP team whose idle threads share cores with other processes
waits for scheduler ticks, milliseconds a call whatever its size. Needs Python 3 with matplotlib
(pip install matplotlib numpy) for the plot; --no-plot skips it.
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE_SIZES = (1_000_000, 25_000_000, 100_000_000)

# Operation -> (our benchmark, [peers]); each peer is (benchmark, kind) where
# kind says how the ratio reads and which target applies.
# Operation -> (our benchmark, [peers]); each peer is (benchmark, kind, target)
# where kind says how the ratio reads and target is the least ratio asked
# for (None: shown for information).
READ_PROBES = [("stream/read", "bandwidth"), ("stream/read_rotated", "bandwidth")]
WRITE_PROBES = [("stream/write", "bandwidth"), ("stream/write_rotated", "bandwidth")]
COMPARISONS = [
    ("dbuff_sum", "sum/ours", [("sum/thrust", "peer", 2.0), ("sum/openmp", "peer", 0.95)]
     + [(p, k, 0.6) for p, k in READ_PROBES]),
    ("dbuff_minmax", "minmax/ours", [("minmax/thrust", "peer", 4.0), ("minmax/openmp", "peer", 0.95)]
     + [(p, k, 0.8) for p, k in READ_PROBES]),
    ("dbuff_setall", "setall/ours", [("setall/thrust", "peer", 2.0), ("setall/openmp", "peer", 1.0)]
     + [(p, k, 0.8) for p, k in WRITE_PROBES] + [("stream/write_nt", "bandwidth", None)]),
    ("dbuff_sum<double>", "sum_double/ours", [("sum_double/openmp", "peer", 0.95)]),
    ("dbuff_minmax<double>", "minmax_double/ours", [("minmax_double/openmp", "peer", 0.95)]),
    ("dbuff_setall<double>", "setall_double/ours", [("setall_double/openmp", "peer", 1.0)]),
    ("dbuff_rand_dpr32", "uniform/dpr32", [("uniform/curand", "peer", None)] + [(p, k, 0.4) for p, k in WRITE_PROBES]),
    ("dbuff_rand_dpr64", "uniform/dpr64", [("uniform/curand", "peer", None)] + [(p, k, 0.25) for p, k in WRITE_PROBES]),
    ("dbuff_rand_dpr32n", "normal/dpr32n", [("normal/curand", "peer", None)]),
    # How close the peer itself comes to the memory: "2x Thrust" cannot be
    # met where Thrust already reaches half of it.
    ("thrust::reduce itself", "sum/thrust", [(p, k, None) for p, k in READ_PROBES]),
    ("thrust::minmax_element itself", "minmax/thrust", [(p, k, None) for p, k in READ_PROBES]),
    ("thrust::fill itself", "setall/thrust", [(p, k, None) for p, k in WRITE_PROBES]),
    ("streaming stores", "stream/write_nt", [(p, k, None) for p, k in WRITE_PROBES]),
]
VALUE_OPS = ["cucomp128_product", "cucomp128_quotient", "cucomp128_exp", "cucomp64_product", "cucomp64_quotient",
             "cucomp64_exp", "cumat3f_product", "cumat3f_inverse", "cumat4f_product", "cumat4f_inverse"]
# Within 2x of Eigen: at least half its throughput.
VALUE_TARGETS = {"cumat3f_product": 0.5, "cumat3f_inverse": 0.5, "cumat4f_inverse": 0.5}
PLOTS = [
    ("dbuff_sum", ["sum/ours", "sum/thrust", "sum/openmp", "stream/read", "stream/read_rotated"]),
    ("dbuff_minmax", ["minmax/ours", "minmax/thrust", "minmax/openmp", "stream/read", "stream/read_rotated"]),
    ("dbuff_setall", ["setall/ours", "setall/thrust", "setall/openmp", "stream/write", "stream/write_rotated",
                      "stream/write_nt"]),
    ("uniform fills", ["uniform/dpr32", "uniform/dpr64", "uniform/curand", "stream/write"]),
    ("normal fill", ["normal/dpr32n", "normal/curand"]),
]


def run(args):
    exe = os.path.join(args.build_dir, "bench", "ruvovera3_bench")
    if args.build:
        subprocess.run(["cmake", "--preset", "bench", "-B", args.build_dir], cwd=ROOT, check=True)
        subprocess.run(["cmake", "--build", args.build_dir], cwd=ROOT, check=True)
    if not os.path.exists(exe):
        sys.exit(f"no benchmark executable at {exe}: build the bench preset (or pass --build)")
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    env = dict(os.environ)
    env.setdefault("OMP_PROC_BIND", "close")
    env.setdefault("OMP_PLACES", "cores")
    paths = []
    for r in range(args.runs):
        path = run_json(args.json, r)
        cmd = [exe, f"--benchmark_repetitions={args.repetitions}",
               f"--benchmark_enable_random_interleaving={'false' if args.in_order else 'true'}",
               f"--benchmark_min_time={args.min_time}", "--benchmark_report_aggregates_only=true",
               f"--benchmark_out={path}", "--benchmark_out_format=json"]
        if args.filter:
            cmd.append(f"--benchmark_filter={args.filter}")
        print(f"run {r + 1} of {args.runs}:", " ".join(cmd), file=sys.stderr)
        with open(os.devnull, "w") as quiet:
            subprocess.run(cmd, check=True, stdout=quiet, env=env)
        paths.append(path)
    return paths


def run_json(base, r):
    root, ext = os.path.splitext(base)
    return f"{root}.{r + 1}{ext or '.json'}"


def load(path):
    with open(path) as f:
        doc = json.load(f)
    medians = {}
    for b in doc["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        if name.endswith("/real_time"):
            name = name[: -len("/real_time")]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        medians[name] = {"seconds": b["real_time"] * scale, "items": b.get("items_per_second"),
                         "bytes": b.get("bytes_per_second")}
    return doc["context"], medians


def fmt_time(s):
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    if s >= 1e-6:
        return f"{s * 1e6:.2f} us"
    return f"{s * 1e9:.1f} ns"


def median(xs):
    xs = sorted(xs)
    k = len(xs)
    return xs[k // 2] if k % 2 else 0.5 * (xs[k // 2 - 1] + xs[k // 2])


def spread(xs):
    """The median of the runs' ratios and their range, as text."""
    if len(xs) == 1:
        return f"{xs[0]:.2f}"
    return f"{median(xs):.2f} ({min(xs):.2f}-{max(xs):.2f})"


def verdict(xs, target):
    """Met when the median over the runs reaches the target; says so when
    some run fell short."""
    if target is None:
        return "(no target)"
    mid = median(xs)
    if mid < target:
        return f">= {target:g}: NOT met"
    if min(xs) < target:
        return f">= {target:g}: met (median; {sum(x < target for x in xs)} of {len(xs)} runs below)"
    return f">= {target:g}: met"


def ratios(runs, ours, peer, n=None, by_items=False):
    """One ratio per run: the peer's time over ours (throughput ours / peer),
    None when a run lacks either side."""
    out = []
    for _, m in runs:
        key_o = f"{ours}/{n}" if n else ours
        key_p = f"{peer}/{n}" if n else peer
        o, p = m.get(key_o), m.get(key_p)
        if o is None or p is None:
            continue
        out.append(o["items"] / p["items"] if by_items else p["seconds"] / o["seconds"])
    return out


def table(runs):
    context = runs[-1][0]
    lines = []
    lines.append(f"Machine: {context.get('num_cpus')} hardware threads at {context.get('mhz_per_cpu')} MHz; "
                 f"pool workers and peer threads: {context.get('pool_workers')} "
                 f"(OpenMP: {context.get('omp_threads')}, OMP_PROC_BIND={context.get('omp_proc_bind')}, "
                 f"OMP_PLACES={context.get('omp_places')}); {len(runs)} run(s), each ratio the median of the "
                 "runs' ratios (range over the runs in brackets), every run's figures medians of interleaved "
                 "repetitions")
    for n in TABLE_SIZES:
        lines.append("")
        lines.append(f"Ratios at n = {n:,}: peer's time over ours (above 1 ours is faster); for the stream rows "
                     "the fraction of that probe's bandwidth our operation reaches for its bytes")
        lines.append("")
        head = ("operation", "peer", "ours (last run)", "peer (last run)", "ratio", "target")
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "|".join("---" for _ in head) + "|")
        last = runs[-1][1]
        for op, ours, peers in COMPARISONS:
            for peer, kind, target in peers:
                xs = ratios(runs, ours, peer, n)
                if not xs:
                    continue
                o, p = last.get(f"{ours}/{n}"), last.get(f"{peer}/{n}")
                lines.append(f"| {op} | {peer} | {fmt_time(o['seconds']) if o else '-'} | "
                             f"{fmt_time(p['seconds']) if p else '-'} | {spread(xs)} | {verdict(xs, target)} |")
    lines.append("")
    lines.append("Value types: throughput ours / peer over batches of 1024 operations on one thread")
    lines.append("")
    lines.append("| operation | peer | ours per op (last run) | peer per op (last run) | ratio | target |")
    lines.append("|---|---|---|---|---|---|")
    last = runs[-1][1]
    for op in VALUE_OPS:
        peer_name = "std" if op.startswith("cucomp") else "eigen"
        xs = ratios(runs, f"{op}/ours", f"{op}/{peer_name}", by_items=True)
        if not xs:
            continue
        o, p = last.get(f"{op}/ours"), last.get(f"{op}/{peer_name}")
        lines.append(f"| {op} | {peer_name} | {fmt_time(o['seconds'] / 1024)} | {fmt_time(p['seconds'] / 1024)} | "
                     f"{spread(xs)} | {verdict(xs, VALUE_TARGETS.get(op))} |")
    lines.append("")
    lines.append("Per-call overhead (host backend), median of the runs' medians (range)")
    lines.append("")
    lines.append("| call | time |")
    lines.append("|---|---|")
    for name, what in (("overhead/sum/100", "dbuff_sum of 100 elements"),
                       ("overhead/sum/1000", "dbuff_sum of 1000 elements"),
                       ("overhead/minmax/100", "dbuff_minmax of 100 elements")):
        ts = [m[name]["seconds"] * 1e6 for _, m in runs if name in m]
        if ts:
            lines.append(f"| {what} | {median(ts):.2f} us ({min(ts):.2f}-{max(ts):.2f}) |")
    lines.append("")
    lines.append("Linear cost: time per element of our operations, ns, last run (should flatten as n grows)")
    lines.append("")
    m = runs[-1][1]
    sizes = sorted({int(k.rsplit("/", 1)[1]) for k in m if k.startswith("sum/ours/")})
    lines.append("| operation | " + " | ".join(f"{n:,}" for n in sizes) + " |")
    lines.append("|---|" + "|".join("---" for _ in sizes) + "|")
    for op, ours, _ in COMPARISONS:
        if not ours.split("/")[1] in ("ours", "dpr32", "dpr64", "dpr32n"):
            continue
        cells = []
        for n in sizes:
            o = m.get(f"{ours}/{n}")
            cells.append(f"{o['seconds'] / n * 1e9:.3g}" if o else "-")
        lines.append(f"| {ours} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def plot(context, m, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 3, figsize=(15, 8.5))
    axes = axes.ravel()
    for ax, (title, names) in zip(axes, PLOTS):
        for name in names:
            pts = sorted((int(k.rsplit("/", 1)[1]), v["items"]) for k, v in m.items()
                         if k.rsplit("/", 1)[0] == name and v["items"])
            if not pts:
                continue
            xs, ys = zip(*pts)
            style = "-o" if name.split("/")[1] in ("ours", "dpr32", "dpr64", "dpr32n") else "--s"
            ax.plot(xs, ys, style, markersize=4, label=name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(title)
        ax.set_xlabel("n (elements)")
        ax.set_ylabel("elements per second")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    # Cost per element of our operations: flat where the cost is linear in n.
    ax = axes[len(PLOTS)]
    for _, ours, _ in COMPARISONS:
        if not ours.split("/")[1] in ("ours", "dpr32", "dpr64", "dpr32n"):
            continue
        pts = sorted((int(k.rsplit("/", 1)[1]), v["seconds"]) for k, v in m.items()
                     if k.rsplit("/", 1)[0] == ours)
        if pts:
            xs, ts = zip(*pts)
            ax.plot(xs, [t / x * 1e9 for x, t in pts], "-o", markersize=4, label=ours)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_title("our operations: time per element")
    ax.set_xlabel("n (elements)")
    ax.set_ylabel("ns per element")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.suptitle(f"ruvovera3 host backend vs peers: {context.get('num_cpus')} hardware threads, "
                 f"{context.get('pool_workers')} pool workers = peer threads (medians)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot written to {path}", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="store_true", help="configure and build the bench preset first")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--runs", type=int, default=3, help="separate runs of the executable (ratios: median and range)")
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0.05, help="seconds per repetition, at least")
    ap.add_argument("--in-order", action="store_true",
                    help="each benchmark's repetitions back to back, not interleaved: the pool and the OpenMP team "
                         "each spin for a while after their calls, on the same cores, and slow the other side's "
                         "next repetition down when the two alternate")
    ap.add_argument("--filter", default="", help="a --benchmark_filter regex over names such as sum/ours/25000000/real_time (default: all)")
    ap.add_argument("--json", default=None, help="where the raw results go, one file per run (default: BUILD_DIR/bench_results.json -> .1.json, ...)")
    ap.add_argument("--from-json", nargs="+", default=None, help="skip the runs and read these results")
    ap.add_argument("--plot", default=os.path.join(ROOT, "bench", "throughput.png"))
    ap.add_argument("--no-plot", action="store_true")
    ap.add_argument("--markdown", default=None, help="also write the tables to this file")
    args = ap.parse_args()
    if args.json is None:
        args.json = os.path.join(args.build_dir, "bench_results.json")

    paths = args.from_json if args.from_json else run(args)
    runs = [load(p) for p in paths]
    text = table(runs)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    if not args.no_plot:
        plot(runs[-1][0], runs[-1][1], args.plot)


if __name__ == "__main__":
    main()
