"""The module on arrays built here: input forms, errors, the frame helpers,
the angular error and the GIL."""

import multiprocessing
import threading
import warnings

import numpy as np
import pytest

import lumevo


def sphere(rows=60, cols=80):
    """Unit normals of a sphere cap filling most of the frame, light-matrix
    frame (row down, column right, towards the camera), and its mask."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    radius = 0.45 * min(rows, cols)
    a, b = (y - rows / 2) / radius, (x - cols / 2) / radius
    inside = a * a + b * b < 0.95
    c = np.sqrt(np.clip(1 - a * a - b * b, 0.05, 1))
    normals = np.dstack([a, b, c]) / np.sqrt(a * a + b * b + c * c)[..., None]
    normals[~inside] = [0, 0, 1]
    return normals.astype(np.float32), np.where(inside, 255, 0).astype(np.uint8)


def lights(count=8, tilt=0.5):
    angles = np.arange(count) * 2 * np.pi / count
    rows = np.stack([np.sin(tilt) * np.cos(angles), np.sin(tilt) *
                     np.sin(angles), np.full(count, np.cos(tilt))], axis=1)
    return rows.astype(np.float32)


def render(normals, light_rows, albedo=(0.5, 0.7, 0.9)):
    """8-bit blue-green-red photographs of a Lambertian surface."""
    shading = np.clip(np.einsum("hwk,nk->nhw", normals, light_rows), 0, None)
    colour = shading[..., None] * np.asarray(albedo)[None, None, None, :]
    return np.round(np.clip(colour * 255, 0, 255)).astype(np.uint8)


NORMALS, MASK = sphere()
LIGHTS = lights()
STACK = render(NORMALS, LIGHTS)  # (N, H, W, 3) uint8


def test_solves_the_rendered_sphere():
    normals, albedo, weights = lumevo.normals(STACK, LIGHTS, mask=MASK)
    assert normals.dtype == np.float32 and normals.shape == NORMALS.shape
    assert albedo.dtype == np.float32 and albedo.shape == NORMALS.shape
    assert weights is None
    error = lumevo.angular_error(normals, NORMALS, MASK)
    assert error.pixels == np.count_nonzero(MASK)
    assert error.mean < 1.0
    inside = MASK > 0
    np.testing.assert_allclose(np.median(albedo[inside], axis=0),
                               [0.5, 0.7, 0.9], atol=0.01)
    robust = lumevo.normals(STACK, LIGHTS, method="robust", mask=MASK)
    assert len(robust.weights) == len(LIGHTS)
    assert robust.weights[0].dtype == np.uint8
    assert lumevo.angular_error(robust.normals, NORMALS, MASK).mean < 1.0


def first_grey(stack):
    return lumevo.normals(stack, LIGHTS).normals


GREY = STACK[..., 1]
# Every form of the same photographs gives the same normals: a stack, a
# list, views that are not contiguous, 16-bit and real-valued copies of the
# same values, red-green-blue order.
FORMS = {
    "list of grey": lambda: [image for image in GREY],
    "strided view": lambda: np.ascontiguousarray(
        np.repeat(GREY, 2, axis=2))[:, :, ::2],
    "Fortran order": lambda: [np.asfortranarray(image) for image in GREY],
    "(N, H, W, 1)": lambda: GREY[..., None],
    "uint16": lambda: GREY.astype(np.uint16) * 257,
    "float32": lambda: GREY.astype(np.float32) / 255,
    "float64": lambda: GREY.astype(np.float64) / 255,
}


@pytest.mark.parametrize("form", sorted(FORMS))
def test_grey_forms_give_the_same_normals(form):
    expected = lumevo.normals(GREY, LIGHTS).normals
    np.testing.assert_array_equal(lumevo.normals(FORMS[form](), LIGHTS).normals,
                                  expected)


@pytest.mark.parametrize("method", lumevo.NORMAL_METHODS)
def test_colour_forms_give_the_same_results(method):
    expected = lumevo.normals(STACK, LIGHTS, method=method, mask=MASK)
    rgb = lumevo.normals(np.ascontiguousarray(STACK[..., ::-1]), LIGHTS,
                         method=method, mask=MASK, rgb=True)
    np.testing.assert_array_equal(rgb.normals, expected.normals)
    np.testing.assert_array_equal(rgb.albedo, expected.albedo[..., ::-1])
    # 16-bit grey is rounded where the decoder's 8-bit grey is truncated:
    # the normals move by a grey level's worth, the albedo with them.
    deep = lumevo.normals(STACK.astype(np.uint16) * 257, LIGHTS,
                          method=method, mask=MASK)
    assert lumevo.angular_error(deep.normals, expected.normals,
                                MASK).mean < 0.2
    np.testing.assert_allclose(deep.albedo, expected.albedo, rtol=1e-2,
                               atol=1e-3)


def test_inputs_are_not_changed():
    stack = STACK.copy()
    normals = NORMALS.copy()
    lumevo.solve(stack, LIGHTS, mask=MASK, method="robust",
                 integrator="poisson")
    lumevo.integrate(normals, MASK, "poisson")
    np.testing.assert_array_equal(stack, STACK)
    np.testing.assert_array_equal(normals, NORMALS)


def test_integrates_the_sphere_at_true_scale():
    heights = lumevo.integrate(NORMALS, MASK, method="poisson")
    assert heights.dtype == np.float32 and heights.shape == MASK.shape
    rows, cols = MASK.shape
    # The cap's centre stands about radius * (1 - sqrt(0.05)) above its rim.
    radius = 0.45 * min(rows, cols)
    rise = heights[rows // 2, cols // 2] - heights[MASK > 0].min()
    assert rise == pytest.approx(radius * (1 - np.sqrt(0.05)), rel=0.15)
    assert np.all(heights[MASK == 0] == 0)
    fft = lumevo.integrate(NORMALS)
    assert abs(float(fft.mean())) < 1e-3


def test_bilateral_integration_breaks_at_the_rim_only():
    # The cap's grazing rim is a jump the integration lets through; the
    # breaks lie on it and nowhere else.
    normals, _ = sphere(128, 192)
    heights, breaks = lumevo.integrate(normals, None, "bilateral",
                                       breaks=True)
    np.testing.assert_array_equal(
        heights, lumevo.integrate(normals, None, "bilateral"))
    assert breaks.dtype == np.uint8 and breaks.shape == normals.shape[:2]
    rows, cols = np.nonzero(breaks)
    assert rows.size > 100
    radius = np.hypot(rows - 64, cols - 96)
    rim = 0.45 * 128 * np.sqrt(0.95)
    assert np.all(np.abs(radius - rim) < 2.5)
    assert lumevo.integrate(normals, None, "poisson", breaks=True)[1] is None


BAD_CALLS = [
    ("dtype int32", lambda: lumevo.normals(STACK.astype(np.int32), LIGHTS),
     "dtype"),
    ("four channels", lambda: lumevo.normals(
        np.zeros((8, 6, 5, 4), np.uint8), LIGHTS), "shape"),
    ("one image 2-D", lambda: lumevo.normals(GREY[0], LIGHTS), "shape"),
    ("sizes differ", lambda: lumevo.normals(
        [GREY[0], GREY[1][:-1]] + list(GREY[2:]), LIGHTS), "first one"),
    ("grey and colour mixed", lambda: lumevo.normals(
        [STACK[0]] + list(GREY[1:]), LIGHTS), "first one"),
    ("not arrays", lambda: lumevo.normals([[1, 2], [3, 4]], LIGHTS),
     "NumPy array"),
    ("no photograph", lambda: lumevo.normals([], LIGHTS), "no photograph"),
    ("no rows", lambda: lumevo.normals(np.zeros((8, 0, 4), np.uint8), LIGHTS),
     "(0, 4)"),
    ("lights (N, 2)", lambda: lumevo.normals(STACK, LIGHTS[:, :2]), "(N, 3)"),
    ("lights of text", lambda: lumevo.normals(
        STACK, np.array([["a"] * 3] * 8)), "dtype"),
    ("fewer lights", lambda: lumevo.normals(STACK, LIGHTS[:5]),
     "each model image needs its own light"),
    ("one direction", lambda: lumevo.normals(
        STACK, np.repeat(LIGHTS[:1], 8, axis=0)), "Error:"),
    ("mask shape", lambda: lumevo.normals(STACK, LIGHTS, mask=MASK[:-1]),
     "mask has shape"),
    ("unknown method", lambda: lumevo.normals(STACK, LIGHTS, method="best"),
     "'least-squares', 'robust'"),
    ("unknown integrator", lambda: lumevo.integrate(NORMALS, method="dct"),
     "'fft', 'poisson'"),
    ("normals (H, W)", lambda: lumevo.integrate(NORMALS[..., 0]), "(H, W, 3)"),
    ("integer normals", lambda: lumevo.integrate(NORMALS.astype(np.int16)),
     "dtype"),
    ("truth of another size", lambda: lumevo.angular_error(
        NORMALS, NORMALS[1:]), "one shape"),
    ("sphere without mask", lambda: lumevo.lights_from_sphere(GREY, None),
     "mask"),
    ("blank sphere mask", lambda: lumevo.lights_from_sphere(
        GREY, np.zeros_like(MASK)), "Error:"),
    ("specular normals of another size", lambda: lumevo.fit_specular(
        STACK, NORMALS[1:], None, LIGHTS), "rows and columns"),
    ("intensities (N, 2)", lambda: lumevo.normals(
        STACK, LIGHTS, intensities=np.ones((8, 2))), "(N,) or (N, 3)"),
    ("intensities not positive", lambda: lumevo.normals(
        STACK, LIGHTS, intensities=np.zeros(8)), "positive"),
    ("intensities of fewer lights", lambda: lumevo.normals(
        STACK, LIGHTS, intensities=np.ones(7)), "one positive"),
    ("export without heights", lambda: lumevo.export(
        "/nonexistent", {"normals": NORMALS, "lights": LIGHTS}), "heights"),
]


@pytest.mark.parametrize("name,call,fragment", BAD_CALLS,
                         ids=[case[0] for case in BAD_CALLS])
def test_bad_input_raises_value_error(name, call, fragment):
    with pytest.raises(ValueError, match=None) as raised:
        call()
    assert fragment in str(raised.value)


def test_files_that_cannot_be_read_or_written_raise_os_error(tmp_path):
    with pytest.raises(OSError) as raised:
        lumevo.load_set(str(tmp_path), "missing")
    assert "missing" in str(raised.value)
    with pytest.raises(OSError):
        lumevo.load_folder(str(tmp_path / "missing"))
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(OSError):  # no photograph in it
        lumevo.load_folder(str(folder))
    (folder / "001.png").write_bytes(b"not a PNG")
    (folder / "light_directions.txt").write_text("0 0 1\n1 2\n")
    with pytest.raises(OSError) as raised:
        lumevo.load_folder(str(folder))
    assert "light_directions.txt line 2" in str(raised.value)
    (folder / "light_directions.txt").unlink()
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        with pytest.raises(OSError) as raised:
            lumevo.load_folder(str(folder))
    # The file named is the one tried, not a number of the data layout.
    assert "first model image tried" in str(raised.value)
    assert "001.png" in str(raised.value)
    assert [w.category for w in warned] == [RuntimeWarning]
    assert "001.png could not be read" in str(warned[0].message)
    solution = lumevo.solve(STACK, LIGHTS, mask=MASK)
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    (blocked / "normals.exr").mkdir()
    with pytest.raises(OSError) as raised:
        lumevo.export(str(blocked), solution)
    assert "normals.exr" in str(raised.value)
    # The other files are written all the same, as the program writes them.
    assert (blocked / "heights.exr").is_file()
    assert (blocked / "mesh.glb").is_file()


def test_poor_lights_warn():
    narrow = lights(tilt=0.005)
    with pytest.warns(RuntimeWarning, match="condition"):
        lumevo.normals(render(NORMALS, narrow), narrow)


def test_frame_helpers():
    camera = np.array([[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]])
    # x right is along the columns, y up is against the rows.
    np.testing.assert_array_equal(lumevo.from_camera(camera),
                                  [[0, 1, 0], [-1, 0, 0], [0, 0, 1]])
    vectors = np.random.default_rng(1).normal(size=(4, 5, 3)).astype(np.float32)
    back = lumevo.to_camera(lumevo.from_camera(vectors))
    assert back.dtype == np.float32
    np.testing.assert_array_equal(back, vectors)
    with pytest.raises(ValueError):
        lumevo.from_camera(np.zeros((3, 2)))


def rotated(normals, degrees):
    """Each normal tilted by `degrees` towards a direction perpendicular to
    it."""
    t = np.radians(degrees)
    across = np.cross(normals, [0.6, 0.8, 0.0])
    across /= np.linalg.norm(across, axis=-1, keepdims=True)
    return (np.cos(t) * normals + np.sin(t) * across).astype(np.float32)


def test_angular_error():
    # Half the object turned by 10 degrees and half by 30.
    truth = NORMALS
    estimate = truth.copy()
    top = np.zeros(MASK.shape, bool)
    top[: MASK.shape[0] // 2] = True
    estimate[top] = rotated(truth, 10)[top]
    estimate[~top] = rotated(truth, 30)[~top]
    estimate[5, 5] = 0  # unsolved: left out
    error = lumevo.angular_error(estimate, truth, MASK)
    inside = (MASK > 0)
    expected = np.where(top, 10.0, 30.0)[inside]
    np.testing.assert_allclose(error.degrees[inside], expected, atol=1e-2)
    assert np.all(np.isnan(error.degrees[~inside]))
    values = error.degrees[inside]
    assert error.pixels == values.size
    assert error.mean == pytest.approx(values.mean(dtype=np.float64), rel=1e-9)
    assert error.median == pytest.approx(np.median(values), rel=1e-9)
    assert error.p90 == pytest.approx(np.percentile(values, 90), rel=1e-9)
    whole = lumevo.angular_error(estimate, truth)
    assert whole.pixels == MASK.size - 1
    assert np.isnan(whole.degrees[5, 5])


def test_the_gil_is_released_during_a_solve():
    normals, mask = sphere(600, 800)
    stack = render(normals, LIGHTS)
    ticks = 0
    done = threading.Event()

    def solve():
        lumevo.normals(stack, LIGHTS, method="robust", mask=mask)
        lumevo.integrate(normals, mask, "poisson")
        done.set()

    worker = threading.Thread(target=solve)
    worker.start()
    while not done.is_set():
        ticks += 1
    worker.join()
    # Held through the solve, the GIL would let this loop run only in the
    # moments between the module's calls.
    assert ticks > 10000


def solve_in_child(root):
    dome = lumevo.load_set(root, "dome")
    return lumevo.normals(dome, LIGHTS_12).normals


LIGHTS_12 = lights(12)


def test_forked_processes_have_a_pool_of_their_own(plain_set):
    # The parent's pool is made before the fork; the children, which have
    # none of its workers, read and solve all the same.
    expected = solve_in_child(str(plain_set))
    context = multiprocessing.get_context("fork")
    with context.Pool(2) as pool:
        results = pool.map_async(solve_in_child,
                                 [str(plain_set)] * 2).get(timeout=120)
    for normals in results:
        np.testing.assert_array_equal(normals, expected)


def test_export_of_a_mapping_of_arrays(tmp_path):
    # Maps from anywhere: no photographs, a grey albedo standing in for the
    # texture, the shading given.
    solved = lumevo.normals(GREY, LIGHTS, mask=MASK)
    heights = lumevo.integrate(solved.normals, MASK, "poisson")
    assert lumevo.export(str(tmp_path), {
        "normals": solved.normals, "heights": heights, "lights": LIGHTS,
        "albedo": solved.albedo, "mask": MASK, "specular_intensity": 0.25,
        "specular_power": 8.0})
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted([
        "normals.exr", "normals.png", "heights.exr", "albedo.exr",
        "albedo.png", "texture.png", "lights.json", "material.json",
        "mesh.ply", "mesh.glb"])
    material = (tmp_path / "material.json").read_text()
    assert '"specularIntensity": 0.25' in material
    assert '"specularPower": 8' in material
