"""Overhead of lumevo.normals() over the C++ steps it runs, in one process.

    PYTHONPATH=build/python python3 python/figures/overhead.py ROOT [NAME] [REPEATS]

ROOT/2017-12-04/NAME (default dome) is a set as lumevo-synth writes it
(lumevo-synth ROOT --width 4000 --height 3000 for the 12-megapixel figure).
Lights come from ROOT's chrome set. Each round times lumevo.normals() from
Python (time.perf_counter around the call: argument checks, views of the
arrays, the solve, the albedo, the result arrays) and then the same C++
steps on the same photographs without the module's conversions
(lumevo._stage_seconds, timed inside C++, the maps freed inside the time as
the Python result is), each first every other round, so both see the same
machine load. Prints each round, the median of the rounds' ratios, the ratio of the
medians and that of the fastest rounds.
"""

import statistics
import sys
import time

import lumevo


def main():
    root = sys.argv[1]
    name = sys.argv[2] if len(sys.argv) > 2 else "dome"
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    chrome = lumevo.load_set(root, "chrome")
    lights = lumevo.lights_from_sphere(chrome.grey, chrome.mask)
    images = lumevo.load_set(root, name).images
    rows, cols = images[0].shape[:2]
    print(f"{len(images)} photographs of {cols} x {rows}, "
          f"{lumevo.threads()} threads")
    for method in lumevo.NORMAL_METHODS:
        python, stage = [], []
        lumevo.normals(images, lights, method=method)  # warm the pool
        for round in range(repeats):
            # Each goes first every other round.
            if round % 2:
                stage.append(lumevo._stage_seconds(images, lights, method))
            start = time.perf_counter()
            lumevo.normals(images, lights, method=method)
            python.append(time.perf_counter() - start)
            if round % 2 == 0:
                stage.append(lumevo._stage_seconds(images, lights, method))
            print(f"  {method}: python {python[-1]:.3f} s, "
                  f"C++ {stage[-1]:.3f} s")
        # Each round's two times are neighbours in time: the median of
        # their ratios is the least disturbed by a load that comes and goes.
        paired = statistics.median(p / c for p, c in zip(python, stage))
        print(f"{method}: median of the rounds' ratios {paired:.3f}")
        ratio = statistics.median(python) / statistics.median(stage)
        print(f"{method}: median python {statistics.median(python):.3f} s, "
              f"C++ {statistics.median(stage):.3f} s, ratio {ratio:.3f}; "
              f"fastest {min(python):.3f} s against {min(stage):.3f} s, "
              f"ratio {min(python) / min(stage):.3f}")


if __name__ == "__main__":
    main()
