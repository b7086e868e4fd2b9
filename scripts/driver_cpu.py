#!/usr/bin/env python3
"""The driver's own CPU on a whole audio path, apart from the host and the simulator.

Runs `trv3e play` (the wave filter's path) or `trv3e asio` (the private low-latency path,
the only one that carries DSD) under `perf record` (CPU-time samples with DWARF call
stacks) and gives each sample to whoever asked for the work: walking its stack from the
innermost frame out, the first frame in the kernel driver module (TRV-3E.sys) makes it the
driver's, the first in the ASIO driver (TRV-3EASIO.DLL) makes it the ASIO driver's, the
first in the trv3e executable (audio client or ASIO host, USB bus, device model, CLI) makes
it theirs. Frames of the Windows stand-in (libtrvwin) and of the C/C++ runtime belong to
their caller, as the kernel services a driver calls count as the driver's time in a
Windows DPC profile.

Usage: scripts/driver_cpu.py [--build DIR] [--period-us N] -- play|asio ARGUMENTS...
  e.g. scripts/driver_cpu.py --build build-release -- play --seconds 60
       scripts/driver_cpu.py --build build-release -- play --device multichannel --rate 192000 --bits 32 --seconds 60
       scripts/driver_cpu.py --build build-release -- asio --device t1aa-dac --dsd --frames 2048 --seconds 60
Prints CPU per millisecond of audio for the drivers, the host and simulator, and the rest,
and the pool bytes the open stream holds (from the verb's own report; for asio, per
buffer size, what the running streams hold over what the driver held before its buffers).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

OWNERS = {"TRV-3E.sys": "driver", "TRV-3EASIO.DLL": "asio"}
LABELS = {"driver": "driver (with the system services it calls)",
          "asio": "ASIO driver (user mode, with the system services it calls)",
          "host": "audio client or ASIO host, USB bus, device model",
          "other": "the rest (machine, threads, start-up)"}
VERBS = ("play", "asio")


def owner_of(frames, executable):
    """frames: the dso of each frame, innermost first."""
    for dso in frames:
        name = os.path.basename(dso)
        if name in OWNERS:
            return OWNERS[name]
        if name == executable:
            return "host"
    return "other"


def parse_samples(script_output, executable):
    """perf script -F period,ip,dso: per sample a line with its period, then a line per
    frame ending in its module in parentheses, then an empty line."""
    totals = dict.fromkeys(LABELS, 0)
    period = None
    frames = []

    def flush():
        if period is not None:
            totals[owner_of(frames, executable)] += period

    for line in script_output.splitlines():
        text = line.strip()
        if not text:
            flush()
            period, frames = None, []
        elif text.isdigit():
            period = int(text)
        elif text.endswith(")") and "(" in text:
            frames.append(text[text.rindex("(") + 1:-1])
    flush()
    return totals


def play_summary(document):
    """The wave filter's path: heading, ms of audio, pool lines, and what failed (or None)."""
    report = document["play"]
    heading = [f"{report['format']}, {report['simulatedSeconds']:.0f} s of audio",
               f"  frames bit-exact at the device: {report['framesBitExact']} of {report['framesSent']}"]
    pool = [f"  pool bytes per open stream: {report['streamPoolBytes']}"]
    failed = f"{report['framesWrong']} frames wrong at the device" if report["framesWrong"] else None
    return heading, report["simulatedSeconds"] * 1000.0, pool, failed


def asio_summary(document):
    """The private low-latency path, one row per buffer size the run played."""
    rows = [row for row in document["rows"] if not row["error"]]
    if document["error"] or not rows:
        raise RuntimeError(document["error"] or "no buffer size played")
    seconds = sum(row["seconds"] for row in rows)
    heading = [f"{document['driver']}, {document['outputs']} out, {document['rate']} Hz, "
               f"{len(rows)} buffer size(s), {seconds:.0f} s of audio",
               f"  frames bit-exact at the device: {sum(row['framesPlayed'] for row in rows)}, "
               f"glitches: {sum(row['glitches'] for row in rows)}"]
    pool = [f"  pool bytes per open stream ({row['frames']}-sample buffers): {row['streamPoolBytes']}" for row in rows]
    glitches = sum(row["glitches"] for row in rows)
    failed = f"{glitches} glitches" if glitches else None
    return heading, seconds * 1000.0, pool, failed


SUMMARIES = {"play": play_summary, "asio": asio_summary}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-release", help="build folder with trv3e and TRV-3E.sys")
    parser.add_argument("--period-us", type=int, default=50, help="CPU time between samples (default 50 us)")
    parser.add_argument("run", nargs=argparse.REMAINDER, help="-- then play or asio and the verb's arguments")
    args = parser.parse_args()
    run_args = args.run[1:] if args.run[:1] == ["--"] else args.run
    if not run_args or run_args[0] not in SUMMARIES:
        print("driver_cpu: give the verb to measure after --: play or asio", file=sys.stderr)
        return 2
    verb, verb_args = run_args[0], run_args[1:]
    trv3e = os.path.join(args.build, "trv3e")
    if not os.access(trv3e, os.X_OK):
        print(f"driver_cpu: no trv3e in {args.build}; build it first", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "perf.data")
        report_file = os.path.join(work, "report.json")
        command = [trv3e, verb, "--state", os.path.join(work, "state"), "--json", report_file] + verb_args
        record = ["perf", "record", "-q", "-o", data, "-e", "task-clock", "-c", str(args.period_us * 1000),
                  "--call-graph", "dwarf,8192"] + command
        run = subprocess.run(record, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Exit 1 with a report is a check that failed: the CPU figures still stand.
        if run.returncode != 0 and not os.path.exists(report_file):
            sys.stderr.write(run.stderr)
            print(f"driver_cpu: trv3e {verb} failed (exit {run.returncode})", file=sys.stderr)
            return 1
        script = subprocess.run(["perf", "script", "-i", data, "-F", "period,ip,dso"], check=True,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        with open(report_file) as f:
            document = json.load(f)

    try:
        heading, audio_ms, pool, failed = SUMMARIES[verb](document)
    except RuntimeError as error:
        print(f"driver_cpu: trv3e {verb} played nothing: {error}", file=sys.stderr)
        return 1
    totals = parse_samples(script, os.path.basename(trv3e))
    print(f"{verb} {' '.join(verb_args)}: {heading[0]}")
    print("\n".join(heading[1:]))
    for key, label in LABELS.items():
        if key != "asio" or totals[key]:
            print(f"  {label}: {totals[key] / 1000.0 / audio_ms:.3f} us of CPU per ms of audio")
    print("\n".join(pool))
    if run.returncode != 0:
        print(f"driver_cpu: trv3e {verb} reported a failed check (exit {run.returncode})"
              + (f": {failed}" if failed else ""), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
