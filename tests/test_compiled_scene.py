"""The compiled scene behind RiskField, against independent references.

The references are the obstacles' own ``eval`` (NumPy, one obstacle at a
time, every obstacle at every point), shapely's Euclidean distance after
mapping each obstacle into its own metric, and central differences.
"""

from __future__ import annotations

import functools
import math
import pickle
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from orin.field import RiskField, example_scene
from orin.field._scene import CompiledScene
from orin.field.geometry import _RGJ_TYPES, Point, Polygon

# The scene computes each obstacle's squared distance with the very
# operations its geometry uses; only the exponential may round differently.
RTOL = 4e-15


def rotated(a: float, b: float, angle: float) -> list[list[float]]:
    c, s = math.cos(angle), math.sin(angle)
    rot = np.array([[c, -s], [s, c]])
    return (rot @ np.diag([a, b]) @ rot.T).tolist()


def ring(rng, cx, cy, r, n):
    angles = np.sort(rng.uniform(0, 2 * math.pi, n))
    radii = r * rng.uniform(0.5, 1.0, n)
    pts = np.column_stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)])
    return np.vstack([pts, pts[:1]]).tolist()


def random_geometry(rng, kind):
    cx, cy = rng.uniform(-20, 20, 2)
    repulsion = rotated(rng.uniform(0.2, 8), rng.uniform(0.2, 8), rng.uniform(0, math.pi))
    if kind == "Point":
        coordinates = [cx, cy]
    elif kind == "MultiPoint":
        coordinates = (np.array([cx, cy]) + rng.normal(0, 3, (4, 2))).tolist()
    elif kind == "LineString":
        coordinates = (np.array([cx, cy]) + np.cumsum(rng.normal(0, 3, (5, 2)), axis=0)).tolist()
    elif kind == "MultiLineString":
        coordinates = [(np.array([cx, cy]) + np.cumsum(rng.normal(0, 2, (3, 2)), axis=0)).tolist() for _ in range(2)]
    elif kind == "Polygon":
        hole = ring(rng, cx, cy, 1.0, 5)
        coordinates = [ring(rng, cx, cy, 5.0, 9), hole]
    elif kind == "MultiPolygon":
        coordinates = [[ring(rng, cx, cy, 3.0, 6)], [ring(rng, cx + 8, cy, 2.0, 7)]]
    else:
        members = [random_geometry(rng, k).toRGeoJSON()["geometry"] for k in ("Point", "LineString", "Polygon")]
        return _RGJ_TYPES["GeometryCollection"](geometries=members)
    return _RGJ_TYPES[kind](type=kind, coordinates=coordinates, repulsion=repulsion)


KINDS = ["Point", "MultiPoint", "LineString", "MultiLineString", "Polygon", "MultiPolygon", "GeometryCollection"]


def random_scene(seed, count=12):
    rng = np.random.default_rng(seed)
    return [random_geometry(rng, KINDS[i % len(KINDS)]) for i in range(count)]


def vertices_of(obstacles):
    out = []
    for o in obstacles:
        for group in o.field_elements():
            if hasattr(group, "centers"):
                out.append(group.centers)
            elif hasattr(group, "p1"):
                out.extend([group.p1, group.p1 + 0.5 * group.v, group.p1 + 0.25 * group.v])
    return np.concatenate(out)


def query_points(obstacles, seed):
    rng = np.random.default_rng(seed)
    # The last two span more than the largest double, on both axes.
    special = np.array([[np.nan, 0.0], [0.0, np.nan], [np.inf, 1.0], [-np.inf, np.inf], [1e300, -1e300],
                        [1.7e308, -1.7e308], [-1.7e308, 1.7e308]])
    return np.concatenate([rng.uniform(-35, 35, (3000, 2)), vertices_of(obstacles), special])


def members_max(obstacles, pts):
    with np.errstate(invalid="ignore", over="ignore"):
        return np.max([np.asarray(o.eval(pts), dtype=np.float64) for o in obstacles], axis=0)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("cutoff", [0.0, 1e-12, 1e-3])
def test_eval_is_the_maximum_of_the_obstacles(seed, cutoff):
    obstacles = random_scene(seed)
    pts = query_points(obstacles, seed)
    got = RiskField(obstacles, cutoff=cutoff).eval(pts)
    finite = np.isfinite(pts).all(axis=1)
    exact = members_max(obstacles, pts[finite])
    value = got[finite]
    # Far enough away, an obstacle's own form overflows to inf * 0 = NaN;
    # the field there is 0.
    overflow = np.isnan(exact)
    assert np.all(value[overflow] == 0.0)
    exact, value = exact[~overflow], value[~overflow]
    big = exact >= cutoff
    np.testing.assert_allclose(value[big], exact[big], rtol=RTOL, atol=0)
    assert np.all((value[~big] >= 0) & (value[~big] <= exact[~big]))
    assert (exact == 1.0).any() and (exact[big] < 1.0).any()
    nan = np.isnan(pts).any(axis=1)
    assert np.isnan(got[nan]).all() and np.all(got[~finite & ~nan] == 0.0)


def test_points_on_vertices_and_edges_of_the_harbour():
    field = RiskField(example_scene())
    pts = vertices_of(field.obstacles)
    np.testing.assert_allclose(field.eval(pts), members_max(field.obstacles, pts), rtol=RTOL, atol=0)


def metric_reference(obstacles, pts):
    """max over obstacles of exp(-d^2), d the distance in each metric, by shapely."""
    shapely = pytest.importorskip("shapely")
    from shapely.geometry import shape

    values = []
    for o in obstacles:
        members = o.rgjs if hasattr(o, "rgjs") else [o]
        for m in members:
            # v^T M v = |L^T v|^2 for M = L L^T: measure Euclidean distance
            # after mapping everything by L^T.
            lt = np.linalg.cholesky(np.asarray(m.inv_repulsion)).T
            geom = shape(m.toRGeoJSON()["geometry"])
            mapped = shapely.transform(geom, lambda xy, lt=lt: xy @ lt.T)
            d = shapely.distance(mapped, shapely.points(pts @ lt.T))
            values.append(np.exp(-(d**2)))
    return np.max(values, axis=0)


@pytest.mark.parametrize("seed", range(4))
def test_metric_projection_is_the_true_metric_distance(seed):
    obstacles = random_scene(seed + 100)
    rng = np.random.default_rng(seed)
    pts = rng.uniform(-35, 35, (2000, 2))
    got = RiskField(obstacles, projection="metric", cutoff=0.0).eval(pts)
    ref = metric_reference(obstacles, pts)
    np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-300)
    # The metric distance is never longer than the Euclidean projection's.
    assert np.all(got >= RiskField(obstacles, cutoff=0.0).eval(pts) * (1 - 1e-12))


def central_difference(f, pts, h):
    ex, ey = np.array([h, 0.0]), np.array([0.0, h])
    return np.column_stack([(f(pts + ex) - f(pts - ex)) / (2 * h), (f(pts + ey) - f(pts - ey)) / (2 * h)])


@pytest.mark.parametrize("projection", ["euclidean", "metric"])
@pytest.mark.parametrize("seed", range(3))
def test_gradient_is_the_derivative_of_eval(projection, seed):
    obstacles = random_scene(seed + 200)
    field = RiskField(obstacles, projection=projection)
    pts = np.random.default_rng(seed).uniform(-30, 30, (4000, 2))
    h = 1e-6
    owner = field.nearest(pts)[0]
    # Only where the winning obstacle stays the same around the point.
    steady = owner >= 0
    for d in ([h, 0], [-h, 0], [0, h], [0, -h]):
        steady &= field.nearest(pts + d)[0] == owner
    f = field.eval(pts)
    steady &= f > 1e-6
    assert steady.sum() > 1000
    np.testing.assert_allclose(
        field.gradient(pts[steady]), central_difference(field.eval, pts[steady], h), rtol=1e-4, atol=1e-7
    )


def test_gradient_inside_a_segment_includes_the_sliding_projection():
    # A horizontal segment, a tilted metric: the nearest point slides with x,
    # so the field changes only with y: d/dx is 0 up to rounding, where the
    # metric-weighted direction alone would tilt it.
    line = _RGJ_TYPES["LineString"](coordinates=[[-5.0, 0.0], [5.0, 0.0]], repulsion=rotated(1.0, 4.0, 0.6))
    field = RiskField([line])
    g = field.gradient(np.array([[0.3, 1.0], [-1.2, -0.7]]))
    assert np.all(np.abs(g[:, 0]) <= 1e-15 * np.abs(g[:, 1])) and np.all(g[:, 1] != 0.0)


@pytest.mark.parametrize("projection", ["euclidean", "metric"])
def test_results_do_not_depend_on_the_thread_count(projection):
    obstacles = random_scene(7, count=30)
    pts = query_points(obstacles, 7)
    fields = [RiskField(obstacles, projection=projection, threads=t) for t in (1, 2, 3, 8)]
    results = [(f.eval(pts), f.gradient(pts), *f.nearest(pts), f.grid((-30, -30, 30, 30), (61, 83))) for f in fields]
    for other in results[1:]:
        for a, b in zip(results[0], other):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("projection", ["euclidean", "metric"])
def test_results_do_not_depend_on_the_instruction_set_path(monkeypatch, projection):
    """The scene's passes run on every path this CPU has (the others are
    absent from _ISAS) with the same bits: values, gradients, nearest
    obstacles and grids, evaluated and drawn (a city at spacings where its
    walls run as blocks of every width, and as whole rows)."""
    from orin.field import _scene

    obstacles = random_scene(5, count=30)
    pts = query_points(obstacles, 5)
    field = RiskField(obstacles, projection=projection)
    city = city_scene(4)
    drawn = compiled_with(monkeypatch, lambda: RiskField(city, projection=projection), draw_budget=math.inf)
    (x0, y0), (x1, y1) = vertices_of(city).min(axis=0), vertices_of(city).max(axis=0)
    start = _scene._set_isa("baseline")
    try:
        results = {}
        for name in _scene._ISAS:
            _scene._set_isa(name)
            results[name] = (field.eval(pts), field.gradient(pts), *field.nearest(pts),
                             field.grid((-30, -30, 30, 30), (61, 83)),
                             *(drawn.grid((x0, y0, x1, y1), (n, n + 7)) for n in (23, 41, 67, 601)))
    finally:
        _scene._set_isa(start)
    for name, got in results.items():
        for a, b in zip(results["baseline"], got):
            assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name


def test_a_dense_batch_over_a_sparse_scene_is_blocked_without_effect():
    """200k points among a few obstacles, in a scene that two far points
    make sparse, go to cells of 256 in full blocks; a thousand a call, the
    same points are binned and blocked quite otherwise.  Values, gradients
    and nearest obstacles are the same bits, and the values the obstacles'
    own."""
    far = [Point(coordinates=[c, c], repulsion=rotated(1.0, 2.0, 0.3)) for c in (-500.0, 500.0)]
    obstacles = random_scene(21, count=7) + far
    pts = np.random.default_rng(21).uniform(-35, 35, (200_000, 2))
    field = RiskField(obstacles, threads=1)
    whole = (field.eval(pts), field.gradient(pts), *field.nearest(pts))
    parts = [(field.eval(p), field.gradient(p), *field.nearest(p)) for p in np.array_split(pts, 200)]
    for a, b in zip(whole, zip(*parts)):
        np.testing.assert_array_equal(a, np.concatenate(b))
    exact = members_max(obstacles, pts)
    big = exact >= field.cutoff
    np.testing.assert_allclose(whole[0][big], exact[big], rtol=RTOL, atol=0)
    assert (exact == 1.0).any() and (exact[big] < 1.0).any()


def test_grid_is_exactly_eval_at_the_listed_points():
    field = RiskField(random_scene(3))
    xs, ys = np.linspace(-31, 29, 47), np.linspace(-28, 33, 35)
    gx, gy = np.meshgrid(xs, ys)
    expected = field.eval(np.column_stack([gx.ravel(), gy.ravel()])).reshape(gy.shape)
    np.testing.assert_array_equal(field.grid((-31, -28, 29, 33), (35, 47)), expected)


def test_nearest_is_consistent_with_eval():
    obstacles = random_scene(11)
    field = RiskField(obstacles, cutoff=1e-6)
    pts = query_points(obstacles, 11)
    value = field.eval(pts)
    index, point = field.nearest(pts)
    assert index.dtype == np.int64 and point.shape == (len(pts), 2)
    hit = index >= 0
    assert np.array_equal(hit, value >= 1e-6)
    assert np.isnan(point[~hit]).all()
    for k in np.unique(index[hit]):
        rows = np.flatnonzero(index == k)
        # The named obstacle gives the value ...
        np.testing.assert_allclose(obstacles[k].eval(pts[rows]), value[rows], rtol=RTOL)
        # ... through the named point, in one of its members' metrics.
        members = obstacles[k].rgjs if hasattr(obstacles[k], "rgjs") else [obstacles[k]]
        v = pts[rows] - point[rows]
        forms = [np.einsum("ni,ij,nj->n", v, np.asarray(m.inv_repulsion), v) for m in members]
        assert np.isclose(np.exp(-np.array(forms)), value[rows], rtol=1e-12, atol=0).any(axis=0).all()


class Bump:
    """A foreign obstacle: only eval (and a box)."""

    bbox = np.array([[4.0, 4.0], [4.0, 4.0]])
    inv_repulsion = np.eye(2)

    def eval(self, x):
        x = np.asarray(x)
        return np.exp(-((x[:, 0] - 4.0) ** 2 + (x[:, 1] - 4.0) ** 2))


class ScaledPoint(Point):
    """A subclass with a field of its own: must go through its own eval."""

    def eval(self, x):
        return 0.5 * super().eval(x)


class WidePoint(Point):
    """A field of its own reaching ten times as far as its inherited metric says."""

    def eval(self, x):
        return np.exp(-0.01 * self.squared_dist(x))


def test_obstacles_outside_the_engine_go_through_their_eval():
    obstacles = [
        Polygon(coordinates=[[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]]),
        Bump(),
        ScaledPoint(coordinates=[-3.0, 0.0]),
        Bump(),
        WidePoint(coordinates=[30.0, 30.0]),
    ]
    field = RiskField(obstacles)
    assert field._scene.n_polygons == 1 and field._scene.n_elements == 4
    pts = np.random.default_rng(2).uniform(-6, 7, (3000, 2))
    exact = members_max(obstacles, pts)
    big = exact >= field.cutoff
    np.testing.assert_allclose(field.eval(pts)[big], exact[big], rtol=RTOL)
    index, point = field.nearest(pts)
    values = np.array([o.eval(pts) for o in obstacles])
    # Ties (the two identical bumps) go to the obstacle listed first.
    np.testing.assert_array_equal(index[big], values.argmax(axis=0)[big])
    assert np.isnan(point[index == 1]).all()
    assert np.isfinite(point[index == 2]).all()


class Described:
    """A foreign obstacle that hands the engine elements of its own."""

    def __init__(self, group):
        self.group = group

    def field_elements(self):
        return [self.group]

    def eval(self, x):
        return np.zeros(len(x))


def _groups():
    from orin.field.obstacle import PointGroup, SegmentGroup

    eye, one = np.eye(2), np.array([[0.0, 0.0]])
    segment = dict(p1=one, v=np.array([[10.0, 0.0]]), gradient=2 * eye)
    return {
        "negative metric": PointGroup(one, -eye, -2 * eye),
        "indefinite metric": PointGroup(one, np.diag([1.0, -1e-3]), 2 * eye),
        "v_dot_v not v.v": SegmentGroup(**segment, v_dot_v=np.array([1e-6]), metric=eye),
    }


@pytest.mark.parametrize("bad", ["negative metric", "indefinite metric", "v_dot_v not v.v"])
def test_elements_that_would_lift_or_misplace_the_field_are_refused(bad):
    with pytest.raises(ValueError, match="obstacle 1 .*(metric|v_dot_v)"):
        RiskField([Point(coordinates=[5.0, 5.0]), Described(_groups()[bad])])


@pytest.mark.parametrize(
    "kwargs, error, name",
    [
        ({"projection": "manhattan"}, ValueError, "projection"),
        ({"projection": 1}, TypeError, "projection"),
        ({"threads": 0}, ValueError, "threads"),
        ({"threads": 2.0}, TypeError, "threads"),
        ({"threads": True}, TypeError, "threads"),
        ({"cutoff": 1.0}, ValueError, "cutoff"),
        ({"cutoff": math.nan}, ValueError, "cutoff"),
        ({"cutoff": "0.1"}, TypeError, "cutoff"),
    ],
)
def test_bad_arguments_name_themselves(kwargs, error, name):
    with pytest.raises(error, match=name):
        RiskField(example_scene(), **kwargs)


def test_pickled_field_evaluates_the_same():
    field = RiskField(random_scene(5), projection="metric", threads=2)
    pts = query_points(field.obstacles, 5)
    again = pickle.loads(pickle.dumps(field))
    assert (again.projection, again.threads) == ("metric", 2)
    np.testing.assert_array_equal(again.eval(pts), field.eval(pts))
    with pytest.raises(TypeError):
        pickle.dumps(field._scene)


def staircase(steps, x0, y0, side):
    """A closed ring of 4 * steps axis-aligned edges around a square's corner
    cut into stairs: many vertices share a height, and half the edges are
    horizontal."""
    h = side / steps
    up = [(x0 + side - k * h, y0 + k * h) for k in range(steps)]
    stairs = []
    for x, y in up:
        stairs += [(x, y), (x, y + h)]
    ring = [(x0, y0), (x0 + side, y0)] + stairs[1:] + [(x0, y0 + side), (x0, y0)]
    return np.array(ring)


LARGE_POLYGONS = {
    "smooth": lambda: [wavy(200_000, 0.5, 0.5, 0.4)],
    "smooth with a fine hole": lambda: [wavy(50_000, 0.5, 0.5, 0.4), wavy(20_000, 0.45, 0.5, 0.2)[::-1]],
    "staircase": lambda: [staircase(3_000, 0.1, 0.1, 0.8)],
}


@pytest.mark.parametrize("name", LARGE_POLYGONS)
@pytest.mark.parametrize("scale", [1.0, 1e14])
def test_a_large_polygon_stays_exact(name, scale):
    """Large rings answer most points from a grid of cells, and their far
    points descend the tree side by side: both must keep the ring's rule and
    the nearest segment exactly, at points near every edge as well.  The
    strong repulsion tells inside from outside by value within 1e-9 of an
    edge; the weak one sends every outside point on a deep descent."""
    rings = LARGE_POLYGONS[name]()
    poly = Polygon(coordinates=[r.tolist() for r in rings], repulsion=[[1e-4 * scale, 0], [0, 4e-4 * scale]])
    field = RiskField([poly], cutoff=0.0)
    rng = np.random.default_rng(1)
    edges = np.concatenate(rings)
    pick = rng.integers(0, len(edges) - 1, 3000)
    a, b = edges[pick], edges[pick + 1]
    along = a + (b - a) * rng.uniform(0, 1, (3000, 1))
    pts = np.concatenate([rng.uniform(-0.1, 1.1, (6000, 2)), edges[pick], along,
                          along + rng.normal(0, 1e-9, along.shape)])
    got, want = field.eval(pts), poly.eval(pts)
    np.testing.assert_allclose(got, want, rtol=RTOL, atol=0)
    assert 0.2 < np.mean(want == 1.0) < 0.8


def wavy(n, cx, cy, scale, turns=1.0):
    """n + 1 points of r = scale (1 + 0.1 sin 5t + 0.025 sin 37t) about (cx, cy)."""
    t = np.linspace(0, 2 * math.pi * turns, n + 1)
    r = scale * (1 + 0.1 * np.sin(5 * t) + 0.025 * np.sin(37 * t))
    pts = np.column_stack([cx + r * np.cos(t), cy + r * np.sin(t)])
    if turns == 1.0:
        pts[-1] = pts[0]
    return pts


def curved_scene():
    # Finely divided outlines, each in its own tilted metric: a polygon with
    # a hole, an open arc, and a second polygon in the same metric as the
    # first, so that index nodes mixing both share one metric too.
    m1, m2 = rotated(1e-4, 4e-4, 0.4), rotated(3e-4, 5e-5, -1.1)
    outer, hole = wavy(20_000, 0.5, 0.5, 0.4), wavy(3_000, 0.5, 0.5, 0.1)[::-1]
    return [
        Polygon(coordinates=[outer.tolist(), hole.tolist()], repulsion=m1),
        _RGJ_TYPES["LineString"](coordinates=wavy(8_000, 0.55, 0.45, 0.3, turns=0.6).tolist(), repulsion=m2),
        Polygon(coordinates=[wavy(2_000, 1.2, 0.6, 0.15).tolist()], repulsion=m1),
    ]


def compiled_with(monkeypatch, make, **options):
    """A RiskField whose scene is compiled with some of its internal options
    changed (a pruning aid off, say)."""
    from orin.field import scene_compiler

    with monkeypatch.context() as m:
        m.setattr(scene_compiler, "CompiledScene", functools.partial(CompiledScene, **options))
        return make()


def city_scene(seed, count=150, origin=(0.0, 0.0)):
    """Rotated rectangular buildings, each in its own rotated metric, about
    1,000 a km^2 around `origin` (metres, as projected map coordinates)."""
    rng = np.random.default_rng(seed)
    side = math.sqrt(count / 1000.0) * 1000.0
    corners = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5], [-0.5, -0.5]])
    out = []
    for _ in range(count):
        centre = np.asarray(origin) + rng.uniform(0.0, side, 2)
        a = rng.uniform(0, math.pi)
        turn = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
        outline = centre + (corners * rng.uniform(8.0, 25.0, 2)) @ turn.T
        out.append(Polygon(coordinates=[outline.tolist()],
                           repulsion=rotated(*rng.uniform(3.0, 10.0, 2) ** 2, rng.uniform(0, math.pi))))
    return out


def outline_scene(seed, count=96):
    """Buildings of every outline a grid's walls may test along with
    themselves, and some they may not: rectangles and L shapes on a lattice
    (horizontal edges, vertices on shared rows), triangles, stars of up to
    nineteen corners, bow ties, slivers, a building beside a wall of its own
    in one collection, one with a courtyard, and one in two parts."""
    rng = np.random.default_rng(seed)
    line = _RGJ_TYPES["LineString"]
    # Corners on a lattice of 4 m, and reaches of at most 16 m, so that a
    # grid on the lattice runs the walls as blocks through the corners.
    shapes = {
        "rectangle": [[-1, -1], [1, -1], [1, 1], [-1, 1]],
        "L": [[-1, -1], [1, -1], [1, 0], [0, 0], [0, 1], [-1, 1]],
        "triangle": [[-1, -1], [1, -0.5], [0, 1]],
        "bow tie": [[-1, -1], [1, 1], [1, -1], [-1, 1]],
        "sliver": [[-1, 0], [1, 1e-9], [0.5, 0]],
    }
    out = []
    for i in range(count):
        centre, size = 4.0 * rng.integers(0, 75, 2), 4.0 * rng.integers(1, 4)
        repulsion = rotated(*rng.uniform(1.0, 3.0, 2) ** 2, rng.uniform(0, math.pi))
        kind = i % 9
        if kind < 5:
            pts = centre + size * np.array(list(shapes.values())[kind], dtype=float)
        else:
            corners = rng.integers(7, 20)
            angles = np.sort(rng.uniform(0, 2 * math.pi, corners))
            radii = size * rng.uniform(0.4, 1.0, corners)
            pts = centre + np.column_stack([radii * np.cos(angles), radii * np.sin(angles)])
        outline = np.vstack([pts, pts[:1]]).tolist()
        if kind == 6:
            members = [Polygon(coordinates=[outline], repulsion=repulsion).toRGeoJSON()["geometry"],
                       line(coordinates=(centre + [[size, 0], [2 * size, 3]]).tolist(),
                            repulsion=repulsion).toRGeoJSON()["geometry"]]
            out.append(_RGJ_TYPES["GeometryCollection"](geometries=members))
        elif kind == 7:
            court = (centre + 0.3 * size * np.array([[-1, -1], [-1, 1], [1, 1], [1, -1], [-1, -1]])).tolist()
            out.append(Polygon(coordinates=[outline, court], repulsion=repulsion))
        elif kind == 8:
            other = (np.array(outline) + [3 * size, 0]).tolist()
            out.append(_RGJ_TYPES["MultiPolygon"](type="MultiPolygon", coordinates=[[outline], [other]],
                                                  repulsion=repulsion))
        else:
            out.append(Polygon(coordinates=[outline], repulsion=repulsion))
    return out


def probe_points(obstacles, seed):
    """Random points over the scene, its vertices, points along its segments,
    and points moved off those by a few ulp to a few segment lengths, all
    at the scene's own scale."""
    rng = np.random.default_rng(seed)
    on = vertices_of(obstacles)
    lo, hi = on.min(axis=0), on.max(axis=0)
    size = max(float((hi - lo).max()), 1.0)
    pick = on[rng.choice(len(on), min(len(on), 4000), replace=False)]
    beside = [pick + rng.normal(0, 1, pick.shape) * h * size for h in (1e-15, 1e-12, 1e-9, 1e-6, 1e-4, 3e-3)]
    return np.concatenate([rng.uniform(lo - 0.1 * size, hi + 0.1 * size, (4000, 2)), on, *beside])


def degenerate_scene(kind):
    """Scenes whose grid has no width, no height, or sits where a cell is a
    few ulp of its coordinates."""
    line = _RGJ_TYPES["LineString"]
    if kind == "one point":
        return [Point(coordinates=[3.0, -2.0], repulsion=rotated(1.0, 4.0, 0.3))]
    if kind == "horizontal line":
        return [line(coordinates=[[-5.0, 1.0], [0.0, 1.0], [7.0, 1.0]], repulsion=rotated(1.0, 4.0, 0.6))]
    if kind == "vertical lines":
        return [line(coordinates=[[2.0, -5.0], [2.0, 5.0]], repulsion=rotated(2.0, 0.5, 0.0)),
                line(coordinates=[[2.0, 6.0], [2.0, 9.0]], repulsion=rotated(1.0, 1.0, 0.0))]
    # A tiny building far out: cells of about 1e-4 at coordinates of 1e7.
    return city_scene(5, count=20, origin=(1.3e7, 4.4e6))[:1] + [
        Point(coordinates=[1.3e7 + 3e-3, 4.4e6 - 2e-3], repulsion=rotated(1e6, 2e6, 0.2))]


SCENES = {
    **{kind: functools.partial(degenerate_scene, kind)
       for kind in ("one point", "horizontal line", "vertical lines", "tiny and far")},
    "curved": curved_scene,
    "random": lambda: random_scene(9, count=40),
    "city": lambda: city_scene(2),
    "city far from the origin": lambda: city_scene(3, origin=(6.5e6, -4.1e6)),
    "outlines": lambda: outline_scene(6),
}


@pytest.mark.parametrize(
    "switch, scene", [("capsules", "curved")] + [("cells", name) for name in SCENES])
@pytest.mark.parametrize("projection", ["euclidean", "metric"])
@pytest.mark.parametrize("cutoff", [0.0, 1e-12])
def test_pruning_aids_change_no_result(monkeypatch, switch, scene, projection, cutoff):
    """Capsule bounds and the grid's cell lists only spare work: every value,
    gradient, nearest obstacle and grid is the same, bit for bit, without
    them.  Grids run at a coarse spacing, where points go cell by cell, and
    a fine one, where they share the tree."""
    obstacles = SCENES[scene]()
    pts = probe_points(obstacles, 4)
    field = RiskField(obstacles, projection=projection, cutoff=cutoff, threads=2)
    plain = compiled_with(monkeypatch, lambda: RiskField(obstacles, projection=projection, cutoff=cutoff),
                          **{switch: False})
    counter = "n_" + switch
    # Where every cell would be left to the trees (outlines all finely
    # divided, with no cut-off to bound them), no grid is kept at all.
    unlisted = switch == "cells" and (scene == "horizontal line" or (scene == "curved" and cutoff == 0.0))
    assert (getattr(field._scene, counter) == 0) == unlisted and getattr(plain._scene, counter) == 0
    for query in (RiskField.eval, RiskField.gradient):
        np.testing.assert_array_equal(query(field, pts), query(plain, pts))
    for a, b in zip(field.nearest(pts), plain.nearest(pts)):
        np.testing.assert_array_equal(a, b)
    (x0, y0), (x1, y1) = pts.min(axis=0), pts.max(axis=0)
    for shape in ((97, 131), (601, 587)):
        np.testing.assert_array_equal(field.grid((x0, y0, x1, y1), shape), plain.grid((x0, y0, x1, y1), shape))
    if projection == "euclidean":
        exact = members_max(obstacles, pts)
        big = exact >= field.cutoff
        np.testing.assert_allclose(field.eval(pts)[big], exact[big], rtol=RTOL, atol=0)


@pytest.mark.parametrize("scene", SCENES)
@pytest.mark.parametrize("projection", ["euclidean", "metric"])
def test_drawn_grids_are_the_evaluated_ones(monkeypatch, scene, projection):
    """A grid drawn element by element holds every bit that evaluating it
    point by point gives: at coarse and fine spacings, on a single row or
    sample, and on uneven axes with repeated samples that pass through the
    scene's vertices."""
    obstacles = SCENES[scene]()

    def field(budget):
        return compiled_with(monkeypatch, lambda: RiskField(obstacles, projection=projection), draw_budget=budget)

    drawn, evaluated = field(math.inf), field(0.0)
    pts = probe_points(obstacles, 4)
    (x0, y0), (x1, y1) = pts.min(axis=0), pts.max(axis=0)
    axes = [(np.linspace(x0, x1, nx), np.linspace(y0, y1, ny)) for ny, nx in ((1, 1), (1, 257), (17, 23), (37, 41), (61, 67), (97, 131), (601, 587))]
    rng = np.random.default_rng(1)
    on = vertices_of(obstacles)[:60]
    uneven = [np.sort(np.concatenate([rng.uniform(lo, hi, 240), on[:, k]])) for k, lo, hi in ((0, x0, x1), (1, y0, y1))]
    for a in uneven:
        a[100:104] = a[100]
    axes.append(tuple(uneven))
    for xs, ys in axes:
        got, want = np.empty(xs.size * ys.size), np.empty(xs.size * ys.size)
        assert drawn._scene.query_grid(xs, ys, got, 2, None) == ys.size
        assert evaluated._scene.query_grid(xs, ys, want, 2, None) == 0
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("projection", ["euclidean", "metric"])
def test_walls_drawn_as_blocks_test_their_polygons_exactly(monkeypatch, projection):
    """Where a building's walls run as a block, the block tests its polygon
    too: on every instruction set path, the drawn grid holds what evaluating
    it gives, on a lattice through the corners, where samples fall on edges
    and vertices, and a few ulp beside it."""
    from orin.field import _scene

    obstacles = outline_scene(6)
    drawn = compiled_with(monkeypatch, lambda: RiskField(obstacles, projection=projection), draw_budget=math.inf)
    evaluated = compiled_with(monkeypatch, lambda: RiskField(obstacles, projection=projection), draw_budget=0.0)
    # Every kind but those with holes, in parts or past sixteen edges.
    assert 0.5 * len(obstacles) < drawn._scene.n_outlines < len(obstacles)
    lattice = np.arange(-40.0, 344.0, 4.0)
    start = _scene._set_isa("baseline")
    try:
        for name in _scene._ISAS:
            _scene._set_isa(name)
            for xs, ys in ((lattice, lattice), (np.nextafter(lattice, -np.inf), np.nextafter(lattice, np.inf)),
                           (lattice[::2] + 2.0, lattice)):
                got, want = np.empty(xs.size * ys.size), np.empty(xs.size * ys.size)
                assert drawn._scene.query_grid(xs, ys, got, 2, None) == ys.size
                assert evaluated._scene.query_grid(xs, ys, want, 2, None) == 0
                np.testing.assert_array_equal(got, want, err_msg=name)
    finally:
        _scene._set_isa(start)


@pytest.mark.parametrize("owner", [0, 7, 2**31 - 1])
def test_a_building_of_any_owner_number_is_drawn_as_evaluated(owner):
    """Owners are whatever int32 the caller gives, the largest too: a
    square's walls still run as a block that tests the square, and the
    grid holds what evaluating it gives."""
    square = np.array([[0.0, 0.0], [4.0, 0.0], [4.0, 4.0], [0.0, 4.0], [0.0, 0.0]])
    v = np.diff(square, axis=0)
    args = _scene_args(
        points=np.zeros((0, 2)), point_meta=np.zeros((0, 3), dtype=np.int32),
        segments=np.column_stack([square[:-1], v, (v**2).sum(axis=1)]),
        segment_meta=np.array([[k, owner, 0] for k in range(1, 5)], dtype=np.int32),
        ring_xy=square, ring_start=np.array([0, 5], dtype=np.int32),
        polygons=np.array([[0, owner, 0, 1]], dtype=np.int32))
    drawn, evaluated = CompiledScene(**args, draw_budget=math.inf), CompiledScene(**args, draw_budget=0.0)
    assert drawn.n_outlines == 1
    axis = np.linspace(-6.0, 10.0, 9)
    got, want = np.empty(81), np.empty(81)
    assert drawn.query_grid(axis, axis, got, 1, None) == 9
    assert evaluated.query_grid(axis, axis, want, 1, None) == 0
    np.testing.assert_array_equal(got, want)
    assert (got.reshape(9, 9)[3:6, 3:6] == 1.0).all()


def test_draw_budget_is_checked():
    with pytest.raises(ValueError, match="draw_budget"):
        CompiledScene(**_scene_args(), draw_budget=float("nan"))


def _scene_args(**change):
    args = dict(
        points=np.zeros((1, 2)),
        point_meta=np.zeros((1, 3), dtype=np.int32),
        segments=np.array([[0.0, 0.0, 1.0, 0.0, 1.0]]),
        segment_meta=np.array([[1, 0, 0]], dtype=np.int32),
        ring_xy=np.zeros((0, 2)),
        ring_start=np.zeros(1, dtype=np.int32),
        polygons=np.zeros((0, 4), dtype=np.int32),
        metrics=np.eye(2)[None],
        gradients=2 * np.eye(2)[None],
        cutoff=1e-12,
        projection="euclidean",
        max_bands=4096,
    )
    args.update(change)
    return args


@pytest.mark.parametrize(
    "change",
    [
        {"point_meta": np.array([[0, 0, 1]], dtype=np.int32)},  # metric out of range
        {"point_meta": np.array([[0, -1, 0]], dtype=np.int32)},  # negative owner
        {"point_meta": np.zeros((2, 3), dtype=np.int32)},  # rows disagree
        {"segments": np.array([[0.0, 0.0, 0.0, 0.0, 0.0]])},  # zero length
        {"segments": np.array([[np.nan, 0.0, 1.0, 0.0, 1.0]])},
        {"points": np.zeros((1, 2), dtype=np.float32)},
        {"ring_xy": np.zeros((4, 2)), "ring_start": np.array([0, 5], dtype=np.int32),
         "polygons": np.array([[2, 0, 0, 1]], dtype=np.int32)},  # ring past the vertices
        {"ring_xy": np.zeros((4, 2)), "ring_start": np.array([0, 4], dtype=np.int32),
         "polygons": np.array([[2, 0, 0, 2]], dtype=np.int32)},  # more rings than given
        {"metrics": np.full((1, 2, 2), np.inf)},
        {"projection": "other"},
        {"cutoff": 1.5},
    ],
)
def test_compiled_scene_refuses_inconsistent_arrays(change):
    with pytest.raises((ValueError, TypeError)):
        CompiledScene(**_scene_args(**change))


def misaligned(n, dtype=np.float64):
    """A writable array of n items one byte off its type's alignment."""
    return np.frombuffer(bytearray(n * 8 + 1), dtype=dtype, count=n, offset=1)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.query(np.zeros((3, 2)), np.empty(2), None, None, None, 1, None),  # short result
        lambda s: s.query(np.zeros((3, 2)), np.empty(3, dtype=np.float32), None, None, None, 1, None),
        lambda s: s.query(np.zeros((3, 1)), np.empty(3), None, None, None, 1, None),
        lambda s: s.query(np.zeros((3, 2)), np.empty(3)[::-1], None, None, None, 1, None),
        lambda s: s.query(np.zeros((3, 2)), np.empty(3), None, None, None, 0, None),
        lambda s: s.query(np.zeros((3, 2)), np.empty(3), None, None, None, True, None),
        lambda s: s.query(np.zeros((3, 2)), misaligned(3), None, None, None, 1, None),
        lambda s: s.query(np.zeros((3, 2)), None, None, misaligned(3, np.int64), None, 1, None),
        lambda s: s.query_grid(np.zeros(3), np.zeros(2), np.empty(5), 1, None),
        lambda s: s.query_grid(np.zeros(3), np.zeros(2), misaligned(6), 1, None),
    ],
)
def test_compiled_scene_refuses_bad_query_buffers(call):
    scene = CompiledScene(**_scene_args())
    with pytest.raises((ValueError, TypeError)):
        call(scene)


def test_progress_errors_propagate():
    field = RiskField(random_scene(1))
    pts = np.random.default_rng(0).uniform(-30, 30, (20000, 2))

    def fail(count):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        field.eval(pts, progress=fail)


def test_ctrl_c_interrupts_a_long_call():
    # cutoff=0 makes every element reach every point: minutes of work.
    code = textwrap.dedent(
        """
        import sys, numpy as np
        from orin.field import RiskField
        from orin.field.geometry import LineString
        line = LineString(coordinates=np.random.default_rng(0).uniform(0, 1, (30000, 2)).tolist())
        field = RiskField([line], cutoff=0.0, threads=2)
        pts = np.random.default_rng(1).uniform(0, 1, (2_000_000, 2))
        print("ready", flush=True)
        try:
            field.eval(pts)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        import time

        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 3 and "interrupted" in out


def test_ctrl_c_interrupts_a_long_index_build():
    # Long random segments that reach everywhere take a second or more to
    # index.  Python runs a handler as soon as a call returns, so only the
    # time tells a build that stopped from one that ran to its end: the
    # signal comes a tenth of the way into a second build.
    code = textwrap.dedent(
        """
        import os, signal, sys, threading, time, numpy as np
        from orin.field._scene import CompiledScene
        n = 100_000
        xy = np.random.default_rng(0).uniform(0, 1, (n + 1, 2))
        v = np.diff(xy, axis=0)
        meta = np.zeros((n, 3), np.int32)
        meta[:, 0] = 1
        args = dict(points=np.zeros((0, 2)), point_meta=np.zeros((0, 3), np.int32),
                    segments=np.column_stack([xy[:-1], v, (v * v).sum(1)]), segment_meta=meta,
                    ring_xy=np.zeros((0, 2)), ring_start=np.zeros(1, np.int32),
                    polygons=np.zeros((0, 4), np.int32), metrics=np.eye(2)[None],
                    gradients=2 * np.eye(2)[None], cutoff=0.0, projection="euclidean", max_bands=4096)
        start = time.perf_counter()
        CompiledScene(**args)
        whole = time.perf_counter() - start
        threading.Timer(whole / 10, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.perf_counter()
        try:
            CompiledScene(**args)
        except KeyboardInterrupt:
            taken = time.perf_counter() - start
            print(f"interrupted after {taken:.2f} s of {whole:.2f} s", flush=True)
            sys.exit(3 if taken < whole / 2 else 4)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 3, proc.stdout + proc.stderr


def _hostile_array(draw, st):
    import hypothesis.extra.numpy as hnp

    dtype = draw(st.sampled_from([np.float64, np.int32, np.float32, np.int64, np.uint8]))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5))
    if dtype in (np.float64, np.float32):
        values = hnp.from_dtype(np.dtype(dtype), allow_nan=True, allow_infinity=True)
    else:
        values = st.integers(0 if dtype == np.uint8 else -3, 8)
    return draw(hnp.arrays(dtype, shape, elements=values))


def test_compiled_scene_survives_hostile_arrays():
    # Whatever arrays it is given, the scene raises or works; a query on a
    # scene that was built never reads outside its arrays.
    from hypothesis import given, settings
    from hypothesis import strategies as st

    names = list(_scene_args())

    @st.composite
    def hostile(draw):
        args = _scene_args()
        for name in draw(st.lists(st.sampled_from(names[:9]), min_size=1, max_size=3, unique=True)):
            args[name] = _hostile_array(draw, st)
        return args

    @settings(max_examples=150, deadline=None)
    @given(hostile(), st.integers(0, 5))
    def attempt(args, n):
        try:
            scene = CompiledScene(**args)
        except (ValueError, TypeError, OverflowError):
            return
        x = np.random.default_rng(n).uniform(-2, 2, (n, 2))
        out = [np.empty(n), np.empty((n, 2)), np.empty(n, dtype=np.int64), np.empty((n, 2))]
        scene.query(x, *out, 2, None)
        assert np.all((out[0] >= 0) & (out[0] <= 1))

    attempt()
