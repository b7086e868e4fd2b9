#!/usr/bin/env python3
"""The driver's own CPU on the whole playback path, apart from the host and the simulator.

Runs `trv3e play` under `perf record` (CPU-time samples with DWARF call stacks) and gives
each sample to whoever asked for the work: walking its stack from the innermost frame out,
the first frame in the driver module (TRV-3E.sys) makes it the driver's, the first frame in
the trv3e executable (audio client, USB bus, device model, CLI) makes it theirs. Frames of
the Windows stand-in (libtrvwin) and of the C/C++ runtime belong to their caller, as the
kernel services a driver calls count as the driver's time in a Windows DPC profile.

Usage: scripts/driver_cpu.py [--build DIR] [--period-us N] -- PLAY-ARGUMENTS...
  e.g. scripts/driver_cpu.py --build build-rel -- --seconds 60
       scripts/driver_cpu.py --build build-rel -- --device multichannel --rate 192000 --bits 32 --seconds 60
Prints CPU per millisecond of audio for the driver, the host and simulator, and the rest,
and the pool bytes the open stream holds (from play's own report).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

DRIVER_MODULE = "TRV-3E.sys"


def owner_of(frames, executable):
    """frames: the dso of each frame, innermost first."""
    for dso in frames:
        name = os.path.basename(dso)
        if name == DRIVER_MODULE:
            return "driver"
        if name == executable:
            return "host"
    return "other"


def parse_samples(script_output, executable):
    """perf script -F period,ip,dso: per sample a line with its period, then a line per
    frame ending in its module in parentheses, then an empty line."""
    totals = {"driver": 0, "host": 0, "other": 0}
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-rel", help="build folder with trv3e and TRV-3E.sys")
    parser.add_argument("--period-us", type=int, default=50, help="CPU time between samples (default 50 us)")
    parser.add_argument("play", nargs=argparse.REMAINDER, help="-- then the arguments of trv3e play")
    args = parser.parse_args()
    play = [a for a in args.play if a != "--"]
    trv3e = os.path.join(args.build, "trv3e")
    if not os.access(trv3e, os.X_OK):
        print(f"driver_cpu: no trv3e in {args.build}; build it first", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "perf.data")
        report_file = os.path.join(work, "play.json")
        command = [trv3e, "play", "--state", os.path.join(work, "state"), "--json", report_file] + play
        record = ["perf", "record", "-q", "-o", data, "-e", "task-clock", "-c", str(args.period_us * 1000),
                  "--call-graph", "dwarf,8192"] + command
        run = subprocess.run(record, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Exit 1 with a report is a check that failed: the CPU figures still stand.
        if run.returncode != 0 and not os.path.exists(report_file):
            sys.stderr.write(run.stderr)
            print(f"driver_cpu: trv3e play failed (exit {run.returncode})", file=sys.stderr)
            return 1
        script = subprocess.run(["perf", "script", "-i", data, "-F", "period,ip,dso"], check=True,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        with open(report_file) as f:
            report = json.load(f)["play"]

    totals = parse_samples(script, os.path.basename(trv3e))
    audio_ms = report["simulatedSeconds"] * 1000.0
    print(f"play {' '.join(play)}: {report['format']}, {report['simulatedSeconds']:.0f} s of audio")
    print(f"  frames bit-exact at the device: {report['framesBitExact']} of {report['framesSent']}")
    labels = {"driver": "driver (with the system services it calls)", "host": "audio client, USB bus, device model",
              "other": "the rest (machine, threads, start-up)"}
    for key in ("driver", "host", "other"):
        print(f"  {labels[key]}: {totals[key] / 1000.0 / audio_ms:.3f} us of CPU per ms of audio")
    print(f"  pool bytes per open stream: {report['streamPoolBytes']}")
    if run.returncode != 0:
        print(f"driver_cpu: trv3e play reported a failed check (exit {run.returncode}): "
              f"{report['framesWrong']} frames wrong at the device", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
