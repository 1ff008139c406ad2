#!/usr/bin/env python3
"""Speed of kavle's PmeRecip.forces, printed as one table.

For each grid (n^3, or nx x ny x nz) and atom count (random positions in a cubic box of side 4, charges +1 and -1
alternating, alpha 3) and each worker count, the median wall time of one call of:

  kavle     PmeRecip.forces from Python, the object built once, fed lists;
  engine    the same evaluation in C++ without Python (benchmarks/native_bench.cpp);
  OpenMM    the reciprocal force group of a PME NonbondedForce on the CPU platform, fed numpy;
  numpy     the same algorithm in vectorised float64 numpy (benchmarks/pme_numpy.py);
  floor     four 3-D complex single-precision FFTW transforms of the grid, FFTW_MEASURE plans.

The worker count of kavle's pool is fixed per process by KAVLE_NUM_THREADS, so every worker
count runs in its own subprocess of this script. The one-worker processes (kavle, OpenMM and the
native benchmark) are pinned to one core: OpenMM's CPU PME uses every core whatever its Threads
property says.

    python3 benchmarks/bench.py             # everything, under 15 minutes on 8 cores
    python3 benchmarks/bench.py --quick     # grids 32 and 64, 1000 and 10000 atoms
    python3 benchmarks/bench.py --grids 128,96x80x72 --atoms 1000 --workers 1,8
"""

import argparse
import gc
import importlib.util
import json
import math
import os
import re
import statistics
import subprocess
import sys
import time
from functools import partial
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

BOX = 4.0
ALPHA = 3.0
ONE_4PI_EPS0 = 138.935456  # OpenMM's Coulomb constant, kJ nm / (mol e^2); the box is in nm
OPENMM_CUTOFF = 0.1  # nm; small, so that whatever OpenMM does for the direct space costs little
RECIP_GROUP = 1
ENERGY_TOLERANCE = 1e-3
SEED = 20240611

# Large blocks straight from and back to the kernel, so that a call's peak resident size shows
# every buffer it allocates instead of memory the allocator kept from an earlier call.
FIXED_MALLOC = "glibc.malloc.mmap_threshold=65536:glibc.malloc.trim_threshold=65536"


def find_kavle():
    """Makes kavle importable here and in the children: as installed, else from build-bench."""
    if importlib.util.find_spec("kavle") is not None:
        return
    built = REPO / "build-bench" / "python"
    sys.path.insert(0, str(built))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(built), os.environ.get("PYTHONPATH")]))
    if importlib.util.find_spec("kavle") is None:
        sys.exit(f"cannot import kavle: build it (e.g. into {REPO / 'build-bench'}) or set PYTHONPATH")


def make_atoms(count):
    rng = np.random.default_rng(SEED + count)
    posits = rng.uniform(0.0, BOX, (count, 3))
    q = np.where(np.arange(count) % 2 == 0, 1.0, -1.0)
    return posits, q


def median_seconds(call, min_reps, min_seconds, max_reps):
    """Median wall time of call() after one warm-up call; dropping the result is not timed."""
    call()
    times = []
    start = time.perf_counter()
    while len(times) < min_reps or (time.perf_counter() - start < min_seconds and len(times) < max_reps):
        t0 = time.perf_counter()
        result = call()
        t1 = time.perf_counter()
        times.append(t1 - t0)
        del result  # freeing the result is left out of the time
    return statistics.median(times)


def rel_rms(a, b):
    """RMS of a - b relative to the RMS of b."""
    return float(np.sqrt(np.mean((a - b) ** 2)) / np.sqrt(np.mean(b**2)))


# ---------------------------------------------------------------------------------------------
# OpenMM


def openmm_context(posits, q, grid, workers):
    import openmm as mm

    system = mm.System()
    system.setDefaultPeriodicBoxVectors(mm.Vec3(BOX, 0, 0), mm.Vec3(0, BOX, 0), mm.Vec3(0, 0, BOX))
    nb = mm.NonbondedForce()
    nb.setNonbondedMethod(mm.NonbondedForce.PME)
    nb.setCutoffDistance(OPENMM_CUTOFF)
    nb.setPMEParameters(ALPHA, *grid)
    nb.setUseDispersionCorrection(False)
    nb.setReciprocalSpaceForceGroup(RECIP_GROUP)
    for charge in q:
        system.addParticle(1.0)
        nb.addParticle(float(charge), 0.1, 0.0)
    system.addForce(nb)
    platform = mm.Platform.getPlatformByName("CPU")
    context = mm.Context(system, mm.VerletIntegrator(0.001), platform, {"Threads": str(workers)})
    context.setPositions(posits)
    return context


def openmm_call(context, posits):
    import openmm.unit as unit

    def call():
        context.setPositions(posits)
        state = context.getState(getForces=True, getEnergy=True, groups=1 << RECIP_GROUP)
        forces = state.getForces(asNumpy=True).value_in_unit(unit.kilojoule_per_mole / unit.nanometer)
        return forces, state.getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)

    return call


def openmm_self_energy(q):
    """The Ewald self term that OpenMM books in the reciprocal group, kJ/mol."""
    return -ONE_4PI_EPS0 * ALPHA / math.sqrt(math.pi) * float(np.sum(q * q))


def openmm_background_energy(q):
    """The neutralising-background term of a charged box, kJ/mol (zero for these neutral sets)."""
    total = float(np.sum(q))
    return -ONE_4PI_EPS0 * math.pi * total * total / (2.0 * BOX**3 * ALPHA * ALPHA)


# ---------------------------------------------------------------------------------------------
# Child processes


def child_timings(args):
    """Times kavle, OpenMM and (optionally) numpy for every case at this process's worker count."""
    import kavle

    workers = args.workers[0]
    if workers == 1:
        pin_to_one_core()
    records = []
    for n in args.grids:
        for count in case_atoms(args, n):
            posits, q = make_atoms(count)
            rec = {"grid": n, "atoms": count, "workers": workers}
            posit_list = posits.tolist()
            q_list = q.tolist()
            pme = kavle.PmeRecip(n, (BOX, BOX, BOX), ALPHA)
            kcall = partial(pme.forces, posit_list, q_list)
            rec["kavle_s"] = median_seconds(kcall, args.min_reps, args.min_time, args.max_reps)
            if count == max(args.atoms):
                # The result lists trigger Python's cyclic collector; this shows what that costs.
                gc.disable()
                rec["kavle_nogc_s"] = median_seconds(kcall, args.min_reps, args.min_time, args.max_reps)
                gc.enable()
            kforces, kenergy = kcall()
            kforces = np.array(kforces)
            rec["kavle_energy"] = kenergy

            if args.openmm:
                context = openmm_context(posits, q, n, workers)
                ocall = openmm_call(context, posits)
                rec["openmm_s"] = median_seconds(ocall, args.min_reps, args.min_time, args.max_reps)
                oforces, oenergy = ocall()
                self_term = openmm_self_energy(q)
                background = openmm_background_energy(q)
                compared = oenergy - self_term - background
                rec["openmm_energy_rel"] = (compared - ONE_4PI_EPS0 * kenergy) / (ONE_4PI_EPS0 * kenergy)
                rec["openmm_force_rel"] = rel_rms(ONE_4PI_EPS0 * kforces, oforces)
                del context

            if args.numpy:
                from pme_numpy import PmeRecipNumpy

                npme = PmeRecipNumpy(n, (BOX, BOX, BOX), ALPHA)
                ncall = partial(npme.forces, posits, q)
                rec["numpy_s"] = median_seconds(ncall, args.min_reps, args.min_time, args.max_reps)
                nforces, nenergy = ncall()
                rec["numpy_energy_rel"] = (kenergy - nenergy) / nenergy
                rec["numpy_force_rel"] = rel_rms(kforces, nforces)
            records.append(rec)
    json.dump(records, sys.stdout)


def status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return -1


def reset_peak_rss():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child_memory(args):
    """Peak resident growth of one steady kavle call, and the Python objects it creates."""
    import tracemalloc

    import kavle

    n = args.grids[0]
    count = args.atoms[0]
    posits, q = make_atoms(count)
    posit_list = posits.tolist()
    q_list = q.tolist()
    del posits, q
    pme = kavle.PmeRecip(n, (BOX, BOX, BOX), ALPHA)
    # The first call builds the plans and starts the pool.
    pme.forces(posit_list, q_list)
    gc.collect()
    out = {"rss_peak": -1, "py_objects": -1}
    if reset_peak_rss():
        before = status_bytes("VmRSS:")
        pme.forces(posit_list, q_list)  # a high-water mark: the result need not outlive the call
        out["rss_peak"] = status_bytes("VmHWM:") - before
        gc.collect()
    tracemalloc.start()
    pme.forces(posit_list, q_list)
    out["py_objects"] = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    json.dump(out, sys.stdout)


# ---------------------------------------------------------------------------------------------
# Parent


def run_child(mode, args, workers, grids, atoms, extra_env=None, numpy_too=False):
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", mode,
           "--workers", str(workers), "--grids", ",".join(map(grid_name, grids)),
           "--large-grids", ",".join(map(grid_name, args.large_grids)),
           "--atoms", ",".join(map(str, atoms)), "--min-reps", str(args.min_reps),
           "--min-time", str(args.min_time), "--max-reps", str(args.max_reps)]
    if not args.openmm:
        cmd.append("--no-openmm")
    if not numpy_too:
        cmd.append("--no-numpy")
    # numpy's BLAS threads would only compete with the workers being timed.
    env = dict(os.environ, KAVLE_NUM_THREADS=str(workers), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    if extra_env:
        env.update(extra_env)
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


NATIVE_NAME = re.compile(r"BM_(engine_forces|engine_fft|fft_floor)/nx:(\d+)/ny:(\d+)/nz:(\d+)(?:/atoms:(\d+))?")


def run_native(args, workers, extra_env=None, reps=None, min_time=None, engine_only=False):
    """Medians (seconds) and counters of the native benchmark, keyed by (kind, grid, atoms)."""
    def arg(n):
        return f"nx:{n[0]}/ny:{n[1]}/nz:{n[2]}"

    names = [f"BM_engine_forces/{arg(n)}/atoms:{a}/" for n in args.grids for a in case_atoms(args, n)]
    if not engine_only:
        names += [f"BM_{kind}/{arg(n)}/" for kind in ("engine_fft", "fft_floor") for n in args.grids]
    pattern = "^(" + "|".join(names) + ")"
    reps = args.native_reps if reps is None else reps
    cmd = [str(args.native), f"--benchmark_filter={pattern}", "--benchmark_format=json",
           f"--benchmark_repetitions={reps}", "--benchmark_report_aggregates_only=true",
           f"--benchmark_min_time={args.native_min_time if min_time is None else min_time}"]
    if args.fftw_patient:
        cmd.append("--fftw_patient")
    env = dict(os.environ, KAVLE_NUM_THREADS=str(workers))
    if extra_env:
        env.update(extra_env)
    pin = pin_to_one_core if workers == 1 else None
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True, preexec_fn=pin).stdout
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    found = {}
    for b in json.loads(out)["benchmarks"]:
        if reps > 1 and b.get("aggregate_name") != "median":
            continue
        m = NATIVE_NAME.match(b["run_name"] if "run_name" in b else b["name"])
        if not m:
            continue
        grid = (int(m.group(2)), int(m.group(3)), int(m.group(4)))
        key = (m.group(1), grid, int(m.group(5)) if m.group(5) else None)
        found[key] = dict(b, seconds=b["real_time"] * unit[b["time_unit"]])
    return found


def fmt_ms(seconds):
    if seconds is None:
        return "-"
    ms = seconds * 1e3
    return f"{ms:.3g}" if ms < 100 else f"{ms:.0f}"


def fmt_ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}"


def fmt_mib(b):
    return "-" if b is None or b < 0 else f"{b / 2**20:.1f}"


def parse_list(text):
    return [int(v) for v in text.split(",") if v]


def parse_grid(text):
    """ "96" is 96x96x96; "96x80x72" is nx, ny, nz."""
    sizes = [int(v) for v in text.lower().split("x")]
    if len(sizes) == 1:
        sizes *= 3
    if len(sizes) != 3:
        raise argparse.ArgumentTypeError(f"not a grid: {text}")
    return tuple(sizes)


def parse_grids(text):
    return [parse_grid(v) for v in text.split(",") if v]


def grid_name(n):
    return f"{n[0]}" if n[0] == n[1] == n[2] else f"{n[0]}x{n[1]}x{n[2]}"


def grid_label(n):
    return f"{n[0]}^3" if n[0] == n[1] == n[2] else grid_name(n)


def points(n):
    return n[0] * n[1] * n[2]


def case_atoms(args, n):
    """The atom counts run on grid n: counts above 10000 only on the large-atom grids."""
    return [a for a in args.atoms if a <= 10000 or n in args.large_grids]


def pin_to_one_core():
    """Keeps this process (and its threads) on one core: the last one it may run on."""
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="grids 32,64 and 1000,10000 atoms, fewer repetitions")
    p.add_argument("--grids", type=parse_grids,
                   help="grids, n for n^3 or nx x ny x nz (default 32,48,60,64,96,120,128,96x80x72)")
    p.add_argument("--large-grids", type=parse_grids, default=parse_grids("32,64,128"),
                   help="the grids that also run atom counts above 10000 (default 32,64,128)")
    p.add_argument("--atoms", type=parse_list, help="atom counts (default 1000,10000,100000)")
    p.add_argument("--workers", type=parse_list, help=f"worker counts (default 1,{os.cpu_count()})")
    p.add_argument("--native", type=Path, default=REPO / "build-bench" / "benchmarks" / "kavle_bench",
                   help="the kavle_bench binary (default build-bench/benchmarks/kavle_bench)")
    p.add_argument("--no-native", dest="native_on", action="store_false", help="skip the native benchmark")
    p.add_argument("--no-openmm", dest="openmm", action="store_false", help="skip OpenMM")
    p.add_argument("--no-numpy", dest="numpy", action="store_false", help="skip the numpy version")
    p.add_argument("--no-memory", dest="memory", action="store_false", help="skip the memory measurement")
    p.add_argument("--fftw-patient", action="store_true", help="plan the floor with FFTW_PATIENT (slow to plan)")
    p.add_argument("--min-reps", type=int, help="least timed calls per case")
    p.add_argument("--min-time", type=float, help="least seconds of timed calls per case")
    p.add_argument("--max-reps", type=int, default=200, help="most timed calls per case")
    p.add_argument("--native-reps", type=int, help="repetitions of each native benchmark")
    p.add_argument("--native-min-time", type=float, help="seconds per native repetition")
    p.add_argument("--child", choices=["timings", "memory"], help=argparse.SUPPRESS)
    args = p.parse_args()

    quick = args.quick
    args.grids = args.grids or parse_grids("32,64" if quick else "32,48,60,64,96,120,128,96x80x72")
    args.atoms = args.atoms or ([1000, 10000] if quick else [1000, 10000, 100000])
    args.workers = args.workers or sorted({1, os.cpu_count() or 1})
    args.min_reps = args.min_reps or (3 if quick else 15)
    args.min_time = args.min_time if args.min_time is not None else (0.2 if quick else 1.5)
    args.native_reps = args.native_reps or (3 if quick else 9)
    args.native_min_time = args.native_min_time if args.native_min_time is not None else (0.05 if quick else 0.3)

    if args.child == "timings":
        return child_timings(args)
    if args.child == "memory":
        return child_memory(args)

    find_kavle()
    if args.openmm:
        if importlib.util.find_spec("openmm") is None:
            sys.exit("cannot import openmm: python3 -m pip install openmm, or pass --no-openmm")
    if args.native_on and not args.native.exists():
        sys.exit(f"{args.native} not found: build with -DKAVLE_BUILD_BENCHMARKS=ON, or pass --native or --no-native")

    started = time.perf_counter()
    load_start = os.getloadavg()
    print(f"kavle benchmark: box {BOX}, alpha {ALPHA}, grids {list(map(grid_name, args.grids))}, atoms {args.atoms}, "
          f"workers {args.workers}; load average {load_start[0]:.2f}", file=sys.stderr)

    rows = {}
    native = {}
    for i, w in enumerate(args.workers):
        print(f"  python side, {w} worker(s) ...", file=sys.stderr)
        for rec in run_child("timings", args, w, args.grids, args.atoms, numpy_too=args.numpy and i == 0):
            rows[(tuple(rec["grid"]), rec["atoms"], w)] = rec
        if args.native_on:
            print(f"  native side, {w} worker(s) ...", file=sys.stderr)
            native[w] = run_native(args, w)

    numpy_s = {(k[0], k[1]): r["numpy_s"] for k, r in rows.items() if "numpy_s" in r}

    memory = {}
    if args.memory:
        print("  memory ...", file=sys.stderr)
        w = max(args.workers)
        fixed = {"GLIBC_TUNABLES": FIXED_MALLOC}
        native_mem = run_native(args, w, extra_env=fixed, reps=1, min_time=0.01, engine_only=True) if args.native_on else {}
        for n in args.grids:
            for count in case_atoms(args, n):
                m = run_child("memory", args, w, [n], [count], extra_env=fixed)
                eng = native_mem.get(("engine_forces", n, count))
                m["engine_rss_peak"] = eng["peak_rss_bytes"] if eng else None
                m["budget"] = 32 * points(n) + 12 * count
                memory[(n, count)] = m

    def floor_for(n, w):
        # The best of FFTW on one thread and on w threads: the all-cores floor may be serial.
        found = [native[v][("fft_floor", n, None)]["seconds"] for v in native
                 if v <= w and ("fft_floor", n, None) in native[v]]
        return min(found) if found else None

    head = (f"{'grid':>8} {'atoms':>7} {'wk':>3} | {'kavle':>7} {'engine':>7} {'OpenMM':>7} {'numpy':>7} "
            f"{'floor':>7} | {'kv/OMM':>6} {'kv/flr':>6} {'eng/flr':>7} | {'conv':>6} | "
            f"{'call':>6} {'pyobj':>6} {'engine':>6} {'budget':>6} | {'E vs OpenMM':>11}")
    units = (f"{'':>8} {'':>7} {'':>3} | {'ms':>7} {'ms':>7} {'ms':>7} {'ms':>7} {'ms':>7} | "
             f"{'':>6} {'':>6} {'':>7} | {'ns/at':>6} | {'MiB':>6} {'MiB':>6} {'MiB':>6} {'MiB':>6} | {'rel. diff':>11}")
    print(head)
    print(units)
    print("-" * len(head))
    results = {}
    for n in args.grids:
        for count in case_atoms(args, n):
            for w in args.workers:
                rec = rows[(n, count, w)]
                kv = rec["kavle_s"]
                eng = native.get(w, {}).get(("engine_forces", n, count))
                eng = eng["seconds"] if eng else None
                omm = rec.get("openmm_s")
                npy = numpy_s.get((n, count))
                flr = floor_for(n, w) if args.native_on else None
                conv = (kv - eng) / count * 1e9 if eng is not None else None
                mem = memory.get((n, count), {})
                erel = rec.get("openmm_energy_rel")
                echeck = "-" if erel is None else f"{erel:+.1e} {'ok' if abs(erel) <= ENERGY_TOLERANCE else 'BAD'}"
                results[(n, count, w)] = dict(kv=kv, eng=eng, omm=omm, flr=flr, conv=conv)
                print(f"{grid_label(n):>8} {count:>7} {w:>3} | {fmt_ms(kv):>7} {fmt_ms(eng):>7} {fmt_ms(omm):>7} "
                      f"{fmt_ms(npy):>7} {fmt_ms(flr):>7} | {fmt_ratio(kv, omm):>6} {fmt_ratio(kv, flr):>6} "
                      f"{fmt_ratio(eng, flr):>7} | {'-' if conv is None else f'{conv:.0f}':>6} | "
                      f"{fmt_mib(mem.get('rss_peak')):>6} {fmt_mib(mem.get('py_objects')):>6} "
                      f"{fmt_mib(mem.get('engine_rss_peak')):>6} {fmt_mib(mem.get('budget')):>6} | {echeck:>11}")

    print()
    print("kavle: Python call PmeRecip.forces(list of [x,y,z] lists, list of charges); engine: the same "
          "evaluation in C++ (Google Benchmark median); numpy is single-threaded, measured once and shown on "
          "every worker row; floor: 1 forward + 3 inverse in-place c2c FFTW transforms, "
          f"{'FFTW_PATIENT' if args.fftw_patient else 'FFTW_MEASURE'}, the better of 1 and wk FFTW threads.")
    print("conv: (kavle - engine) / atoms, the cost of the Python conversions and result objects per atom.")
    nogc = [(k, r["kavle_nogc_s"]) for k, r in rows.items() if "kavle_nogc_s" in r]
    if nogc and native:
        parts = []
        for (n, count, w), t in sorted(nogc):
            eng = native.get(w, {}).get(("engine_forces", n, count))
            if eng:
                parts.append(f"{grid_label(n)}/{w}wk {(t - eng['seconds']) / count * 1e9:.0f}")
        print(f"conv with Python's cyclic GC disabled during the calls, {max(args.atoms)} atoms (ns/atom): "
              + ", ".join(parts))
    print("Memory, one steady call with the largest worker count, resident-set high-water mark minus the "
          "resident size before the call (/proc/self/clear_refs), large blocks mapped and unmapped per "
          "allocation: call = the Python call in a fresh process (grids, converted inputs, result lists); "
          "pyobj = the Python objects of the result (tracemalloc peak); engine = the engine alone (native); "
          "budget = 32 bytes per grid point + 12 per atom.")
    print(f"E vs OpenMM: (E_OpenMM - E_self - E_background - k E_kavle) / (k E_kavle), k = {ONE_4PI_EPS0}; "
          "OpenMM's reciprocal group holds the PME reciprocal sum plus the Ewald self term "
          "E_self = -k alpha/sqrt(pi) sum q^2 (and, for a charged box, the neutralising-background term "
          "-k pi Q^2/(2 V alpha^2), zero here); OpenMM interpolates with order-5 B-splines, kavle with order 4. "
          f"OpenMM cutoff {OPENMM_CUTOFF} nm, Threads = wk; with 1 worker kavle, OpenMM, the engine and the "
          "floor each run pinned to one core.")
    force_rel = [r["openmm_force_rel"] for r in rows.values() if "openmm_force_rel" in r]
    if force_rel:
        print(f"Forces vs OpenMM (relative RMS of k F_kavle - F_OpenMM): at most {max(force_rel):.1e}.")
    nrel = [(r["numpy_energy_rel"], r["numpy_force_rel"]) for r in rows.values() if "numpy_energy_rel" in r]
    if nrel:
        print(f"numpy vs kavle: energy relative difference at most {max(abs(e) for e, _ in nrel):.1e}, "
              f"force relative RMS at most {max(f for _, f in nrel):.1e}.")

    if args.native_on:
        print()
        print("Transforms alone: the engine's four as a force evaluation runs them (1 forward, 3 unscaled inverse) "
              "beside the floor, ms")
        print(f"{'grid':>8} {'wk':>3} | {'engine':>7} {'floor':>7} {'ratio':>6}")
        for n in args.grids:
            for w in args.workers:
                e = native.get(w, {}).get(("engine_fft", n, None))
                e = e["seconds"] if e else None
                f = floor_for(n, w)
                print(f"{grid_label(n):>8} {w:>3} | {fmt_ms(e):>7} {fmt_ms(f):>7} {fmt_ratio(e, f):>6}")
    print()
    print_targets(args, results, memory)
    load_end = os.getloadavg()
    print(f"Load average {load_start[0]:.2f} at start, {load_end[0]:.2f} at end; "
          f"{time.perf_counter() - started:.0f} s in all.")


def print_targets(args, results, memory):
    one = 1 if 1 in args.workers else None
    many = max(args.workers)
    lines = []

    def verdict(ok):
        return "met" if ok else "NOT met"

    def omm_ratios(w):
        return {(n, a): results[(n, a, w)]["kv"] / results[(n, a, w)]["omm"]
                for n in args.grids for a in case_atoms(args, n)}

    for w, what in ((many, f"{many} workers"), (one, "1 worker, pinned to one core")):
        if not args.openmm or not w or (w == many and many == 1 and one):
            continue
        r = omm_ratios(w)
        # 100000 atoms on small grids is where the Python lists of the result dominate.
        small = {k: v for k, v in r.items() if k[1] <= 10000 or points(k[0]) >= 128**3}
        lines.append(f"kavle/OpenMM <= 1.0 at every size, {what}: worst {max(r.values()):.2f}, "
                     f"{verdict(max(r.values()) <= 1.0)}; leaving out 100000 atoms on grids below 128^3: "
                     f"worst {max(small.values()):.2f}, {verdict(max(small.values()) <= 1.0)}")
    if args.native_on and one:
        r = {n: results[(n, 1000, one)]["eng"] / results[(n, 1000, one)]["flr"]
             for n in args.grids if (n, 1000, one) in results}
        if r:
            worst = max(r, key=r.get)
            lines.append(f"engine <= 1.3 x floor at every grid, 1000 atoms, 1 worker: worst {r[worst]:.2f} at "
                         f"{grid_label(worst)}, {verdict(r[worst] <= 1.3)}")
    big = ((128, 128, 128), 100000)
    if one and many > 1 and (*big, one) in results:
        s = results[(*big, one)]["kv"] / results[(*big, many)]["kv"]
        e = ""
        if args.native_on:
            e = f" (engine alone {results[(*big, one)]['eng'] / results[(*big, many)]['eng']:.2f}x)"
        lines.append(f"{many} workers >= 5x faster than 1 at 128^3, 100000 atoms: {s:.2f}x{e}, {verdict(s >= 5)}")
    if args.native_on:
        conv = [r["conv"] for r in results.values() if r["conv"] is not None]
        big = [results[k]["conv"] for k in results if k[1] == max(args.atoms)]
        lines.append(f"Python conversions <= 200 ns per atom: {min(conv):.0f} to {max(conv):.0f} ns "
                     f"({min(big):.0f} to {max(big):.0f} at {max(args.atoms)} atoms), "
                     f"{verdict(max(big) <= 200)} at {max(args.atoms)} atoms")
    if memory:
        eng_ok = all(m["engine_rss_peak"] is not None and m["engine_rss_peak"] <= m["budget"] for m in memory.values())
        call_ok = all(m["rss_peak"] <= m["budget"] for m in memory.values())
        call_less = all(m["rss_peak"] - m["py_objects"] <= m["budget"] for m in memory.values())
        lines.append(f"Peak memory within 32 B/grid point + 12 B/atom: engine {verdict(eng_ok)}; Python call "
                     f"{verdict(call_ok)} ({verdict(call_less)} once its result objects are left out)")
    print("Targets:")
    for line in lines:
        print("  " + line)


if __name__ == "__main__":
    main()
