"""Result arrays of the staged GPU functions through the test probe, over the stand-in driver:
numpy arrays over pinned pool blocks (dtype, shape, strides, the swapped frame-major view, the
owning capsule), their lifetime against drain_pool, the pool's reuse over repeated staged calls,
the refusals before allocation, and the host transposes against numpy."""
import gc
import sys

import numpy as np
import pytest

from nvrun_support import _nvrun_probe as probe
from nvrun_support import standin

DTYPES = ["complex128", "complex64", "float64", "float32"]
driver = standin()


def host_allocs():
    return driver.cuda_standin_calls(b"cuMemHostAlloc")


def live_host_blocks():
    return driver.cuda_standin_live_host_blocks()


def sample(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape)
    if dtype.startswith("complex"):
        x = x + 1j * rng.standard_normal(shape)
    return x.astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(3, 5), (2, 3, 4), (7,), (), (0, 4), (4, 0, 2)])
def test_plain_arrays(dtype, shape):
    probe.drain_pool()
    before = live_host_blocks()
    a = probe.pinned_array(dtype, list(shape), False)
    item = np.dtype(dtype).itemsize
    c_strides = tuple(int(np.prod(shape[i + 1:], dtype=np.int64)) * item for i in range(len(shape)))
    assert (a.dtype, a.shape, a.strides) == (np.dtype(dtype), shape, c_strides)
    assert a.flags.c_contiguous and a.flags.writeable and not a.flags.owndata
    assert type(a.base).__name__ == "PyCapsule"
    owner_refs = sys.getrefcount(a.base)  # outside the assert, whose rewriting holds values
    assert owner_refs == 2  # the call's and the array's: no other reference to the owner
    # Every array, an empty one included, holds one pooled block until it dies.
    assert live_host_blocks() == before + 1
    a[...] = sample(dtype, shape, 1)  # the memory is writable host memory
    del a
    gc.collect()
    probe.drain_pool()
    assert live_host_blocks() == before


@pytest.mark.parametrize("dtype", DTYPES)
def test_swapped_arrays_show_frame_major_data_as_bins_by_frames(dtype):
    batch, frames, bins = 2, 5, 3
    frame_major = sample(dtype, (batch, frames, bins), 2)  # what a framed kernel writes
    out = probe.staged_copy(frame_major, True)
    s = np.dtype(dtype).itemsize
    assert out.shape == (batch, bins, frames)
    assert out.strides == (bins * frames * s, s, bins * s)
    assert out[1, 2, 4] == frame_major[1, 4, 2]
    np.testing.assert_array_equal(np.ascontiguousarray(out), frame_major.transpose(0, 2, 1))
    empty = probe.pinned_array(dtype, [0, bins, frames], True)
    assert empty.shape == (0, bins, frames) and empty.strides == out.strides


@pytest.mark.parametrize(
    "shape, error, message",
    [
        ([3, -1], ValueError, "array dimension must be non-negative"),
        ([-2, 0], ValueError, "array dimension must be non-negative"),
        ([2**62, 4], OverflowError, "array size overflows"),  # fits 64 bits, not in bytes
        ([2**32, 2**32], OverflowError, "array size overflows"),
        ([0, 2**62, 2**62], OverflowError, "array size overflows"),  # strides past 64 bits
    ],
)
def test_refused_shapes_allocate_nothing(shape, error, message):
    before = host_allocs()
    for dtype in DTYPES:
        for swapped in (False, True) if len(shape) == 3 else (False,):
            with pytest.raises(error, match=message):
                probe.pinned_array(dtype, shape, swapped)
    assert host_allocs() == before


def test_a_slice_keeps_its_block_past_drain_pool():
    x = sample("float64", (4, 6), 3)
    probe.drain_pool()
    before = live_host_blocks()
    a = probe.staged_copy(x, False)
    tail = a[2:, ::2]
    del a
    gc.collect()
    probe.drain_pool()
    assert live_host_blocks() == before + 1
    np.testing.assert_array_equal(tail, x[2:, ::2])
    del tail
    gc.collect()
    assert live_host_blocks() == before + 1  # back in the pool, cached
    probe.drain_pool()
    assert live_host_blocks() == before


def test_repeated_staged_calls_reuse_one_pinned_block():
    x = sample("complex64", (3, 40), 4)
    probe.drain_pool()
    allocs, blocks = host_allocs(), live_host_blocks()
    kept = probe.staged_copy(x, False)
    for i in range(100):
        y = sample("complex64", (3, 40), 100 + i) if i % 25 == 0 else x
        out = probe.staged_copy(y, False)
        # The last copy lands in the array that is returned, and a live array's block is never
        # handed out again.
        np.testing.assert_array_equal(out, y)
        del out
    np.testing.assert_array_equal(kept, x)
    assert host_allocs() == allocs + 2  # the kept array's block and the one reused 100 times
    assert live_host_blocks() == blocks + 2


def test_transpose_last2_example():
    src = np.arange(12, dtype=np.float64).reshape(2, 2, 3)
    out = probe.transpose_last2(src)
    assert out.shape == (2, 3, 2)
    assert out.ravel().tolist() == [0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("shape", [(3, 12, 7), (1, 1, 1), (2, 1, 5), (0, 3, 4), (2, 0, 5)])
def test_transpose_last2_against_numpy(dtype, shape):
    src = sample("float64", shape, 5).astype(dtype)
    out = probe.transpose_last2(src)
    assert out.dtype == dtype
    np.testing.assert_array_equal(out, src.transpose(0, 2, 1))
