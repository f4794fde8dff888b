"""Songs per second: kiv.render_many against running `fluidsynth -F` once per
song (how Python data-set tools render today), on the same pinned cores.

    python3 bench_render_many.py [--songs 50] [--seconds 30] [--cores 1,4,all]
                                 [--first-core K] [--repeats 2] [--font FluidR3_GM.sf2]

Both sides write one 16-bit WAV file per song, without reverb and chorus
unless --effects is given, and run as fresh processes
pinned with taskset: kiv loads the font once and renders on N worker threads;
FluidSynth runs N processes at a time, each loading the font for its song.
Runs of the two alternate, and each figure is the best of the repeats (the
machine may be shared). Needs the module on PYTHONPATH, fluidsynth and taskset.
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_sets(cores, first):
    available = sorted(os.sched_getaffinity(0))
    sets = []
    for item in cores.split(","):
        n = len(available) if item == "all" else int(item)
        if n > len(available):
            sys.exit(f"bench: {n} cores asked for, {len(available)} available")
        start = available.index(first) if first in available and first + n - 1 <= available[-1] else 0
        chosen = available[start:start + n]
        if len(chosen) < n:
            chosen = available[:n]
        sets.append(chosen)
    return sets


def run_kiv(font, songs, out, cores, effects):
    fx = "" if effects else ", reverb=None, chorus=None"
    code = ("import sys, kiv; kiv.render_many(sys.argv[1], sys.argv[4:], sys.argv[2], workers=int(sys.argv[3]), "
            f"dtype='int16', progress=False{fx})")
    cmd = ["taskset", "-c", ",".join(map(str, cores)), sys.executable, "-c", code, font, out, str(len(cores)), *songs]
    start = time.perf_counter()
    subprocess.run(cmd, check=True)
    return time.perf_counter() - start


def run_fluidsynth(font, songs, out, cores, effects):
    mask = ",".join(map(str, cores))
    fx = ["-R", "1", "-C", "1"] if effects else ["-R", "0", "-C", "0"]

    def one(song):
        wav = os.path.join(out, os.path.splitext(os.path.basename(song))[0] + ".wav")
        subprocess.run(["taskset", "-c", mask, "fluidsynth", "-ni", "-q", "-F", wav, "-r", "44100",
                        "-o", "synth.cpu-cores=1", "-o", "synth.polyphony=1024", *fx, font, song],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(len(cores)) as pool:
        list(pool.map(one, songs))
    return time.perf_counter() - start


def audio_seconds(folder):
    total = 0.0
    for name in os.listdir(folder):
        with wave.open(os.path.join(folder, name)) as w:
            total += w.getnframes() / w.getframerate()
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--font", default="/usr/share/sounds/sf2/FluidR3_GM.sf2")
    ap.add_argument("--songs", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--cores", default="1,4,all")
    ap.add_argument("--first-core", type=int, default=0)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--effects", action="store_true",
                    help="reverb and chorus on both sides (kiv's hall and chorus, FluidSynth's own); default off")
    args = ap.parse_args()
    for tool in ("fluidsynth", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is not installed")

    work = tempfile.mkdtemp(prefix="kiv-bench-")
    try:
        subprocess.run([sys.executable, os.path.join(HERE, "make_gm_songs.py"), os.path.join(work, "songs"),
                        str(args.songs), str(args.seconds)], check=True)
        songs = sorted(os.path.join(work, "songs", n) for n in os.listdir(os.path.join(work, "songs")))
        print(f"{len(songs)} GM songs of {args.seconds:g} s, font {args.font}, "
              f"reverb and chorus {'on' if args.effects else 'off'}")
        print(f"{'cores':>5} {'kiv songs/s':>12} {'fluidsynth songs/s':>19} {'ratio':>6} "
              f"{'kiv scaling':>12} {'fluid scaling':>14} {'kiv x realtime':>15}")
        base = None
        for cores in cpu_sets(args.cores, args.first_core):
            best = {"kiv": float("inf"), "fluid": float("inf")}
            seconds = {}
            for rep in range(args.repeats):
                order = ["kiv", "fluid"] if rep % 2 == 0 else ["fluid", "kiv"]
                for side in order:
                    out = os.path.join(work, side)
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    run = run_kiv if side == "kiv" else run_fluidsynth
                    best[side] = min(best[side], run(args.font, songs, out, cores, args.effects))
                    if len(os.listdir(out)) != len(songs):
                        sys.exit(f"bench: {side} wrote {len(os.listdir(out))} of {len(songs)} files")
                    seconds[side] = audio_seconds(out)
            kiv_rate, fluid_rate = len(songs) / best["kiv"], len(songs) / best["fluid"]
            if base is None:
                base = (kiv_rate, fluid_rate)
            print(f"{len(cores):>5} {kiv_rate:>12.2f} {fluid_rate:>19.2f} {kiv_rate / fluid_rate:>5.2f}x "
                  f"{kiv_rate / base[0]:>11.2f}x {fluid_rate / base[1]:>13.2f}x "
                  f"{seconds['kiv'] / best['kiv']:>14.0f}x", flush=True)
        print(f"(audio rendered per pass: kiv {seconds['kiv']:.0f} s, fluidsynth {seconds['fluid']:.0f} s; "
              f"both run until the notes have faded)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
