"""One normals() call on a set, for the peak memory of the module:

    /usr/bin/time -v env PYTHONPATH=build/python python3 \
        python/figures/normals_memory.py ROOT [NAME] [METHOD]

against the program on the same set:

    LUMEVO_DATA_ROOT=ROOT /usr/bin/time -v build/apps/lumevo/lumevo \
        --no-window --no-calibration [--normals METHOD] NAME

("Maximum resident set size"). The photographs are read as the program
reads them (load_set), the lights from ROOT's chrome set.
"""

import sys

import lumevo


def main():
    root = sys.argv[1]
    name = sys.argv[2] if len(sys.argv) > 2 else "dome"
    method = sys.argv[3] if len(sys.argv) > 3 else "least-squares"
    chrome = lumevo.load_set(root, "chrome")
    lights = lumevo.lights_from_sphere(chrome.grey, chrome.mask)
    del chrome
    images = lumevo.load_set(root, name).images
    result = lumevo.normals(images, lights, method=method)
    print(result.normals.shape, result.albedo.shape)


if __name__ == "__main__":
    main()
