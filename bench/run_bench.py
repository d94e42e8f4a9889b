#!/usr/bin/env python3
"""Runs the benchmarks once, prints the table of ratios at 25,000,000 elements
(all from that one run), and draws throughput against n for every operation
and peer.

    bench/run_bench.py [--build] [--build-dir build/bench] [--repetitions 5]
                       [--min-time 0.05] [--plot bench/throughput.png]
                       [--json FILE] [--markdown FILE]

Both sides of each comparison run in the same process, their repetitions
interleaved in random order (Google Benchmark's random interleaving), and
every figure is the median over the repetitions. The peers run on as many
OpenMP threads as the host backend's pool has workers. Needs Python 3 with
matplotlib (pip install matplotlib numpy) for the plot; --no-plot skips it.
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE_N = 25_000_000

# Operation -> (our benchmark, [peers]); each peer is (benchmark, kind) where
# kind says how the ratio reads and which target applies.
COMPARISONS = [
    ("dbuff_sum", "sum/ours", [("sum/thrust", "peer"), ("sum/openmp", "info"), ("stream/read", "bandwidth")]),
    ("dbuff_minmax", "minmax/ours",
     [("minmax/thrust", "peer"), ("minmax/openmp", "info"), ("stream/read", "bandwidth")]),
    ("dbuff_setall", "setall/ours",
     [("setall/thrust", "peer"), ("setall/openmp", "info"), ("stream/write", "bandwidth")]),
    ("dbuff_rand_dpr32", "uniform/dpr32", [("uniform/curand", "uniform")]),
    ("dbuff_rand_dpr64", "uniform/dpr64", [("uniform/curand", "uniform")]),
    ("dbuff_rand_dpr32n", "normal/dpr32n", [("normal/curand", "normal")]),
]
VALUE_OPS = ["cucomp128_product", "cucomp128_quotient", "cucomp128_exp", "cucomp64_product", "cucomp64_quotient",
             "cucomp64_exp", "cumat3f_product", "cumat3f_inverse", "cumat4f_product", "cumat4f_inverse"]
PLOTS = [
    ("dbuff_sum", ["sum/ours", "sum/thrust", "sum/openmp", "stream/read"]),
    ("dbuff_minmax", ["minmax/ours", "minmax/thrust", "minmax/openmp", "stream/read"]),
    ("dbuff_setall", ["setall/ours", "setall/thrust", "setall/openmp", "stream/write"]),
    ("uniform fills", ["uniform/dpr32", "uniform/dpr64", "uniform/curand"]),
    ("normal fill", ["normal/dpr32n", "normal/curand"]),
]
OVERHEAD_LIMIT_US = 20.0


def run(args):
    exe = os.path.join(args.build_dir, "bench", "ruvovera3_bench")
    if args.build:
        subprocess.run(["cmake", "--preset", "bench", "-B", args.build_dir], cwd=ROOT, check=True)
        subprocess.run(["cmake", "--build", args.build_dir], cwd=ROOT, check=True)
    if not os.path.exists(exe):
        sys.exit(f"no benchmark executable at {exe}: build the bench preset (or pass --build)")
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    cmd = [exe, f"--benchmark_repetitions={args.repetitions}", "--benchmark_enable_random_interleaving=true",
           f"--benchmark_min_time={args.min_time}", "--benchmark_report_aggregates_only=true",
           f"--benchmark_out={args.json}", "--benchmark_out_format=json"]
    if args.filter:
        cmd.append(f"--benchmark_filter={args.filter}")
    print("running:", " ".join(cmd), file=sys.stderr)
    with open(os.devnull, "w") as quiet:
        subprocess.run(cmd, check=True, stdout=quiet)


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


def verdict(kind, ratio):
    if kind == "peer":
        if abs(ratio - 1.0) < 0.3:
            return "no slower: met (a tie, within 30% of 1)"
        return "no slower: met" if ratio > 1.0 else "no slower: NOT met"
    if kind == "bandwidth":
        return ">= 0.5: met" if ratio >= 0.5 else ">= 0.5: NOT met"
    if kind == "uniform":
        return ">= 10: met" if ratio >= 10 else ">= 10: NOT met"
    if kind == "normal":
        return ">= 4: met" if ratio >= 4 else ">= 4: NOT met"
    return "(no target)" if abs(ratio - 1.0) >= 0.3 else "(no target; within 30% of 1)"


def table(context, m):
    rows = []
    for op, ours, peers in COMPARISONS:
        o = m.get(f"{ours}/{TABLE_N}")
        for peer, kind in peers:
            p = m.get(f"{peer}/{TABLE_N}")
            if o is None or p is None:
                continue
            # Throughput ratio: the peer's time over ours for the same work,
            # for the bandwidth rows the fraction of the streaming rate.
            ratio = p["seconds"] / o["seconds"]
            what = {"bandwidth": "fraction of streaming bandwidth"}.get(kind, "throughput ours / peer")
            rows.append((op, peer, fmt_time(o["seconds"]), fmt_time(p["seconds"]), f"{ratio:.2f}", what,
                         verdict(kind, ratio)))
    for op in VALUE_OPS:
        peer_name = "std" if op.startswith("cucomp") else "eigen"
        o, p = m.get(f"{op}/ours"), m.get(f"{op}/{peer_name}")
        if o is None or p is None:
            continue
        ratio = o["items"] / p["items"]
        rows.append((op, f"{op}/{peer_name}", fmt_time(o["seconds"] / 1024), fmt_time(p["seconds"] / 1024),
                     f"{ratio:.2f}", "throughput ours / peer (per operation)", verdict("info", ratio)))
    over = []
    for n in (100, 1000):
        o = m.get(f"overhead/sum/{n}")
        if o is None:
            continue
        target = "(no target)"
        if n == 100:
            target = f"< {OVERHEAD_LIMIT_US:.0f} us: " + ("met" if o["seconds"] * 1e6 < OVERHEAD_LIMIT_US else "NOT met")
        over.append((f"dbuff_sum of {n} elements", fmt_time(o["seconds"]), target))
    o = m.get("overhead/minmax/100")
    if o:
        over.append(("dbuff_minmax of 100 elements", fmt_time(o["seconds"]), "(no target)"))

    lines = []
    lines.append(f"Machine: {context.get('num_cpus')} hardware threads at {context.get('mhz_per_cpu')} MHz; "
                 f"pool workers and peer threads: {context.get('pool_workers')} "
                 f"(OpenMP: {context.get('omp_threads')}); medians of interleaved repetitions")
    lines.append("")
    lines.append(f"Ratios at n = {TABLE_N:,} (value types: batches of 1024 operations, one thread)")
    lines.append("")
    head = ("operation", "peer", "ours", "peer time", "ratio", "ratio is", "target")
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join("---" for _ in head) + "|")
    for r in rows:
        lines.append("| " + " | ".join(r) + " |")
    lines.append("")
    lines.append("Per-call overhead (host backend)")
    lines.append("")
    lines.append("| call | median time | target |")
    lines.append("|---|---|---|")
    for r in over:
        lines.append("| " + " | ".join(r) + " |")
    lines.append("")
    lines.append("Linear cost: time per element of our operations, ns (should flatten as n grows)")
    lines.append("")
    sizes = sorted({int(k.rsplit("/", 1)[1]) for k in m if k.startswith("sum/ours/")})
    lines.append("| operation | " + " | ".join(f"{n:,}" for n in sizes) + " |")
    lines.append("|---|" + "|".join("---" for _ in sizes) + "|")
    for _, ours, _ in COMPARISONS:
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
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0.05, help="seconds per repetition, at least")
    ap.add_argument("--filter", default="", help="a --benchmark_filter regex over names such as sum/ours/25000000/real_time (default: all)")
    ap.add_argument("--json", default=None, help="where the raw results go (default: BUILD_DIR/bench_results.json)")
    ap.add_argument("--from-json", default=None, help="skip the run and read these results")
    ap.add_argument("--plot", default=os.path.join(ROOT, "bench", "throughput.png"))
    ap.add_argument("--no-plot", action="store_true")
    ap.add_argument("--markdown", default=None, help="also write the tables to this file")
    args = ap.parse_args()
    if args.json is None:
        args.json = os.path.join(args.build_dir, "bench_results.json")

    if args.from_json:
        args.json = args.from_json
    else:
        run(args)
    context, medians = load(args.json)
    text = table(context, medians)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    if not args.no_plot:
        plot(context, medians, args.plot)


if __name__ == "__main__":
    main()
