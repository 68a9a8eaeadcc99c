#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the benchmark table (or --json) from the result files scripts/bench.sh collects in a folder.

Each row is a figure, its floor or reference, and the ratio between them; a row with a target says
whether it is met."""
import json
import os
import statistics
import sys


def load(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def medians(gbench):
    """Google Benchmark results by name: the median CPU time in ms and the run's counters.

    CPU time rather than wall time: the benchmarks are single-threaded, and on a shared machine the
    wall time mostly measures the other processes."""
    out = {}
    if not gbench:
        return out
    for b in gbench["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        out[name] = dict(b, ms=b["cpu_time"] * scale)
    return out


def row(rows, name, value, unit, ref_name, ref_value, target=None, note=""):
    ratio = value / ref_value if ref_value else None
    met = None
    if target is not None and ratio is not None:
        met = ratio <= target
    rows.append({"name": name, "value": value, "unit": unit, "reference": ref_name, "reference_value": ref_value,
                 "ratio": ratio, "target": target, "met": met, "note": note})


def build(folder):
    rows = []
    soap = medians(load(folder, "soap.json"))
    for size in ["1", "16", "64", "4MiB"]:
        d, r = soap.get("decode/" + size), soap.get("raw_parse/" + size)
        if not d or not r:
            continue
        certs = int(d.get("certificates", 0))
        row(rows, f"decode/{size} ({certs} certificates)", d["ms"], "ms", "libxml2 parse", r["ms"],
            1.5 if size == "4MiB" else None, f"{d['ms'] * 1000 / max(certs, 1):.1f} us per certificate")

    trust = medians(load(folder, "trust.json"))
    firsts = [v["ms"] for f in sorted(os.listdir(folder)) if f.startswith("trust_first")
              for v in medians(load(folder, f)).values()]
    later = trust.get("verify_system/later_calls")
    if firsts and later:
        row(rows, "verify/first call of a process", statistics.median(firsts), "ms", "later call", later["ms"], None,
            f"median of {len(firsts)} processes")
    ref = trust.get("verify_system/openssl_store_loaded_once")
    if later and ref:
        row(rows, "verify/later call", later["ms"], "ms", "OpenSSL, store loaded once", ref["ms"])
    for ours, theirs, label in [("describe_chain3", "describe_chain3/openssl_parse", "OpenSSL parse"),
                                ("fingerprint_chain3", "fingerprint_chain3/openssl_sha256", "OpenSSL SHA-256")]:
        if ours in trust and theirs in trust:
            row(rows, ours, trust[ours]["ms"], "ms", label, trust[theirs]["ms"])

    for r in load(folder, "inspect.json") or []:
        judged = 1.2 if r["delay_ms"] >= 10 else None
        note = (f"{r['exchanges']} exchanges ({r['https_exchanges']} https), {r['connections']} connections, "
                f"{r['handshakes']} handshakes, first progress line after {r['first_line_ms']:.1f} ms")
        row(rows, r["name"], r["wall_ms"], "ms", "round-trip floor", r["floor_ms"], judged, note)
        if r["delay_ms"] == 0:
            row(rows, f"inspect/first progress line/{r['certificates']}certs", r["first_line_ms"], "ms",
                "target", 30.0, 1.0)

    for r in load(folder, "desktop.json") or []:
        row(rows, r["name"] + "/first window", r["first_window_ms"], "ms", "target", 200.0,
            1.0 if r["name"] == "desktop/start" else None)
        row(rows, r["name"] + "/resident", r["resident_mib"], "MiB", "target", 40.0,
            1.0 if r["name"] == "desktop/after_inspection" else None, f"{r['settle_ms'] / 1000:g} s after")
    return rows


def fmt(v, unit=""):
    if v is None:
        return "-"
    if v >= 100:
        return f"{v:.0f} {unit}".strip()
    if v >= 1:
        return f"{v:.2f} {unit}".strip()
    return f"{v:.4f} {unit}".strip()


def main():
    folder = sys.argv[1]
    rows = build(folder)
    if "--json" in sys.argv[2:]:
        json.dump(rows, sys.stdout, indent=2)
        print()
        return
    header = ["figure", "value", "floor or reference", "ratio", "target"]
    table = [header]
    for r in rows:
        target = "-" if r["target"] is None else f"<= {r['target']:.2f}x {'met' if r['met'] else 'MISSED'}"
        ratio = "-" if r["ratio"] is None else f"{r['ratio']:.2f}x"
        table.append([r["name"], fmt(r["value"], r["unit"]), f"{r['reference']}: {fmt(r['reference_value'], r['unit'])}",
                      ratio, target])
    widths = [max(len(line[i]) for line in table) for i in range(len(header))]
    for i, line in enumerate(table):
        print("  ".join(cell.ljust(widths[j]) for j, cell in enumerate(line)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    notes = [r for r in rows if r["note"]]
    if notes:
        print()
        for r in notes:
            print(f"{r['name']}: {r['note']}")


if __name__ == "__main__":
    main()
