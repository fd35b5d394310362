"""The module's results against the built program's on the same sets."""

import filecmp
import json
import re

import numpy as np
import pytest

import lumevo
from conftest import run_program

EXPORTS = ["normals.exr", "normals.png", "heights.exr", "albedo.exr",
           "albedo.png", "texture.png", "lights.json", "material.json",
           "mesh.ply", "mesh.glb"]


def exported(directory):
    """Every file of an export: those above and any the run adds (the
    breaks of the bilateral integrator)."""
    names = sorted(path.name for path in directory.iterdir())
    assert set(EXPORTS) <= set(names)
    return names


def module_solution(root, method, integrator, masked, precise=False):
    chrome = lumevo.load_set(str(root), "chrome")
    dome = lumevo.load_set(str(root), "dome")
    lights = lumevo.lights_from_sphere(chrome.grey, chrome.mask,
                                       precise=precise)
    solution = lumevo.solve(dome, lights, mask=dome.mask if masked else None,
                            method=method, integrator=integrator)
    solution.light_images = chrome.paths
    solution.model_images = dome.paths
    return solution


# Every estimator and integrator, on the whole frame and inside the set's
# mask, with the lights of either rule: the module's exports are the
# program's, byte for byte.
@pytest.mark.parametrize("method,integrator,masked,precise", [
    ("least-squares", "fft", False, False),
    ("least-squares", "poisson", True, True),
    ("robust", "fft", True, False),
    ("robust", "poisson", False, False),
    ("diffuse", "poisson", True, True),
    ("least-squares", "bilateral", True, False),
    ("robust", "bilateral", False, False),
])
def test_exports_equal_the_programs(plain_set, tmp_path, method, integrator,
                                    masked, precise):
    options = ["--normals", method, "--integrator", integrator]
    if masked:
        options.append("--mask")
    if precise:
        options.append("--precise-lights")
    program, _ = run_program(plain_set, *options)
    # The program made its paths absolute below its copy of the sets.
    root = program.parent
    solution = module_solution(root, method, integrator, masked, precise)
    assert lumevo.export(str(tmp_path), solution)
    assert exported(tmp_path) == exported(program)
    different = [name for name in exported(program)
                 if not filecmp.cmp(program / name, tmp_path / name,
                                    shallow=False)]
    assert different == []


# 16-bit photographs, which keep their depth through every stage.
@pytest.mark.parametrize("method,integrator,masked", [
    ("least-squares", "fft", False),
    ("robust", "poisson", True),
])
def test_16_bit_exports_equal_the_programs(deep_set, tmp_path, method,
                                           integrator, masked):
    options = ["--normals", method, "--integrator", integrator]
    if masked:
        options.append("--mask")
    program, _ = run_program(deep_set, *options)
    root = program.parent
    dome = lumevo.load_set(str(root), "dome")
    assert dome.images[0].dtype == np.uint16
    solution = module_solution(root, method, integrator, masked)
    assert lumevo.export(str(tmp_path), solution)
    assert exported(tmp_path) == exported(program)
    different = [name for name in exported(program)
                 if not filecmp.cmp(program / name, tmp_path / name,
                                    shallow=False)]
    assert different == []


@pytest.mark.parametrize("method,masked", [("least-squares", False),
                                           ("robust", True)])
def test_benchmark_folder_equals_the_programs(benchmark_folder, tmp_path,
                                              method, masked):
    options = ["--images", "{root}/ballPNG", "--lights",
               "{root}/ballPNG/light_directions.txt", "--light-intensities",
               "{root}/ballPNG/light_intensities.txt", "--normals", method]
    if masked:
        options.append("--mask")
    program, _ = run_program(benchmark_folder.parent, *options, obj=None)
    folder = lumevo.load_folder(str(program.parent / "ballPNG"))
    assert len(folder.images) == 12 and folder.mask is not None
    camera = np.loadtxt(benchmark_folder / "light_directions.txt")
    camera /= np.linalg.norm(camera, axis=1, keepdims=True)
    np.testing.assert_allclose(folder.lights, lumevo.from_camera(camera),
                               atol=1e-6)
    solution = lumevo.solve(folder, folder.lights,
                            mask=folder.mask if masked else None,
                            method=method, intensities=folder.intensities)
    solution.model_images = folder.paths
    assert lumevo.export(str(tmp_path), solution)
    assert exported(tmp_path) == exported(program)
    different = [name for name in exported(program)
                 if not filecmp.cmp(program / name, tmp_path / name,
                                    shallow=False)]
    assert different == []


def test_normals_and_heights_are_the_exported_maps(plain_set):
    # The arrays themselves, against what the program's lights.json says and
    # what solve() composes from normals() and integrate().
    program, _ = run_program(plain_set, "--mask")
    root = program.parent
    chrome = lumevo.load_set(str(root), "chrome")
    dome = lumevo.load_set(str(root), "dome")
    lights = lumevo.lights_from_sphere(chrome.grey, chrome.mask)
    document = json.loads((program / "lights.json").read_text())
    directions = np.array([light["direction"] for light in document["lights"]],
                          np.float32)
    np.testing.assert_allclose(lights, directions, rtol=0, atol=1e-8)
    world = np.array([light["world"] for light in document["lights"]])
    np.testing.assert_allclose(lumevo.to_camera(lights), world, atol=1e-8)
    np.testing.assert_allclose(lumevo.from_camera(world), lights, atol=1e-8)

    solved = lumevo.normals(dome, lights, mask=dome.mask)
    heights = lumevo.integrate(solved.normals, mask=solved.mask)
    whole = lumevo.solve(dome, lights, mask=dome.mask)
    np.testing.assert_array_equal(solved.normals, whole.normals)
    np.testing.assert_array_equal(solved.albedo, whole.albedo)
    np.testing.assert_array_equal(heights, whole.heights)
    outside = dome.mask == 0
    assert np.all(solved.normals[outside] == [0, 0, 1])
    assert np.all(heights[outside] == 0)
    assert np.all(solved.albedo[outside] == 0)


def printed(text, name):
    return float(re.search(name + r": (\S+)", text).group(1))


def test_specular_fit_equals_the_programs(glossy_set):
    program, process = run_program(glossy_set, "--mask", "--fit-specular")
    root = program.parent
    chrome = lumevo.load_set(str(root), "chrome")
    dome = lumevo.load_set(str(root), "dome")
    lights = lumevo.lights_from_sphere(chrome.grey, chrome.mask)
    solved = lumevo.normals(dome, lights, mask=dome.mask)
    fit = lumevo.fit_specular(dome, solved.normals, None, lights,
                              mask=solved.mask)
    material = json.loads((program / "material.json").read_text())
    assert fit.solved and fit.determined
    # material.json holds nine significant digits.
    assert fit.intensity == pytest.approx(material["specularIntensity"],
                                          rel=1e-8)
    assert fit.power == pytest.approx(material["specularPower"], rel=1e-8)
    # The printed deviations and residuals, to the six digits printed.
    text = process.stdout
    assert fit.intensity_deviation == pytest.approx(
        float(re.search(r"Specular Intensity: \S+ \(standard deviation (\S+)\)",
                        text).group(1)), rel=1e-5)
    before, after = re.search(r"Specular RMS residual: (\S+) -> (\S+)",
                              text).groups()
    assert fit.rms_before == pytest.approx(float(before), rel=1e-5)
    assert fit.rms_after == pytest.approx(float(after), rel=1e-5)
    assert fit.rms_after < fit.rms_before
    # The lobe the set was rendered with (0.4, 30) is found again.
    assert fit.intensity == pytest.approx(0.4, rel=0.1)
    assert fit.power == pytest.approx(30, rel=0.1)
