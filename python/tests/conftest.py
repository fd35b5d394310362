"""Fixtures: synthesised sets, and the built program run on them."""

import os
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
BINARY_DIR = Path(os.environ.get("LUMEVO_BINARY_DIR", SOURCE_DIR / "build"))
LUMEVO = BINARY_DIR / "apps" / "lumevo" / "lumevo"
SYNTH = BINARY_DIR / "synth" / "lumevo-synth"


def write_grey_png(path, image):
    """An 8-bit grey PNG, written by hand: the tests have no image library."""
    image = np.ascontiguousarray(image, dtype=np.uint8)
    rows = b"".join(b"\x00" + row.tobytes() for row in image)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(
            ">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", image.shape[1], image.shape[0], 8, 0, 0,
                         0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                           chunk(b"IDAT", zlib.compress(rows)) +
                           chunk(b"IEND", b""))


def disc(rows, cols, radius_fraction=0.4):
    y, x = np.mgrid[0:rows, 0:cols]
    radius = radius_fraction * min(rows, cols)
    inside = (y - rows / 2) ** 2 + (x - cols / 2) ** 2 < radius ** 2
    return np.where(inside, 255, 0).astype(np.uint8)


def synthesise(root, *options, width=96, height=72):
    """A set below root as lumevo-synth writes it, with the object's mask
    drawn beside it and without the fully lit photograph (so the program's
    texture is the median of the photographs alone)."""
    assert SYNTH.exists(), f"{SYNTH} is not built"
    subprocess.run([str(SYNTH), str(root), "--width", str(width), "--height",
                    str(height), *options], check=True, capture_output=True)
    dome = Path(root) / "2017-12-04" / "dome"
    (dome / "dome.lights.png").unlink(missing_ok=True)
    write_grey_png(dome / "dome.mask.png", disc(height, width))
    return Path(root)


def run_program(root, *options, obj="dome"):
    """The built program on a copy of the sets below root ("{root}" in an
    option stands for the copy); returns the export directory and the
    completed process."""
    assert LUMEVO.exists(), f"{LUMEVO} is not built"
    copy = Path(str(root) + "-run-" + str(abs(hash(options))))
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(root, copy)
    out = copy / "export"
    env = dict(os.environ, LUMEVO_DATA_ROOT=str(copy))
    options = [str(option).replace("{root}", str(copy)) for option in options]
    process = subprocess.run(
        [str(LUMEVO), "--no-window", "--no-calibration", "--quiet",
         "--export", str(out), *options] + ([obj] if obj else []),
        cwd=copy, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert process.returncode == 0, process.stderr
    return out, process


@pytest.fixture(scope="session")
def plain_set(tmp_path_factory):
    return synthesise(tmp_path_factory.mktemp("plain") / "data")


@pytest.fixture(scope="session")
def glossy_set(tmp_path_factory):
    return synthesise(tmp_path_factory.mktemp("glossy") / "data", "--specular",
                      "0.4,30")


@pytest.fixture(scope="session")
def deep_set(tmp_path_factory):
    return synthesise(tmp_path_factory.mktemp("deep") / "data", "--depth",
                      "16")


@pytest.fixture(scope="session")
def benchmark_folder(plain_set, tmp_path_factory):
    """The plain set's object in the public benchmark layout: 001.png ...,
    light_directions.txt (camera frame), light_intensities.txt, mask.png."""
    folder = tmp_path_factory.mktemp("folder") / "data" / "ballPNG"
    folder.mkdir(parents=True)
    dome = plain_set / "2017-12-04" / "dome"
    count = len(list(dome.glob("dome.[0-9]*.png")))
    for i in range(count):
        shutil.copy(dome / f"dome.{i}.png", folder / f"{i + 1:03d}.png")
    shutil.copy(dome / "dome.mask.png", folder / "mask.png")
    angles = np.arange(count) * 2 * np.pi / count
    camera = np.stack([0.5 * np.cos(angles), 0.5 * np.sin(angles),
                       np.full(count, 0.8)], axis=1)
    np.savetxt(folder / "light_directions.txt", camera, fmt="%.6f")
    brightness = np.stack([1 + 0.1 * np.sin(angles), np.ones(count),
                           1 - 0.2 * np.cos(angles)], axis=1)
    np.savetxt(folder / "light_intensities.txt", brightness, fmt="%.4f")
    return folder
