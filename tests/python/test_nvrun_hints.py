"""Shape hints and the route explanation of _nvrun over the stand-in driver: where
set_shape_hint stores a hint (read back through the test probe, which registers the same
functions), the refusals that leave table and epoch alone, the epoch, and route_explain's
dictionaries for the transform lengths whose routes are known, key order included."""
import numpy as np
import pytest

from nvrun_support import _nvrun
from nvrun_support import _nvrun_probe as probe
from nvrun_support import standin

OP_CODES = {"stft": 1, "istft": 2, "mel": 3, "fft": 4, "rfft": 5, "cqt": 6}
OPT_IN_SHARED = 97


@pytest.mark.parametrize(
    "op, output, output_code",
    [
        ("stft", "power", 2),
        ("stft", "decibel", 0),  # an unknown output text is stored as complex
        ("stft", "complex", 0),
        ("mel", "db", 3),
        ("mel", "Power", 0),
        ("cqt", "magnitude", 1),
        ("istft", "power", 0),  # ops without an output kind store 0 whatever they are given
        ("fft", "magnitude", 0),
        ("rfft", "db", 0),
    ],
)
def test_hint_is_stored_under_the_key_of_its_arguments(op, output, output_code):
    probe.shape_hint_clear()
    epoch = probe.shape_epoch()
    # The precision field takes the caller's value unchanged (operations use the element width).
    probe.set_shape_hint(op, 1024, 256, True, 64, output, 7, 0, 8, 2, 64, 3, var=5)
    assert probe.shape_epoch() == epoch + 1
    code = OP_CODES[op]
    assert probe.find_shape_hint(code, 1024, 256, True, 64, output_code, 7, 0) == (8, 2, 64, 3, 5)
    for other in [(code, 1024, 256, False, 64, output_code, 7, 0),
                  (code, 1024, 256, True, 2, output_code, 7, 0),
                  (code, 1024, 256, True, 64, output_code, 7, 1),
                  (code, 1024, 256, True, 64, output_code, 0, 0)]:
        assert probe.find_shape_hint(*other) is None


def test_later_hint_overwrites_the_same_entry():
    probe.shape_hint_clear()
    probe.set_shape_hint("istft", 512, 128, True, 32, "power", 0, 0, 4, 1, 32, 0)
    probe.set_shape_hint("istft", 512, 128, True, 32, "complex", 0, 0, 16, 2, 64, 1)
    assert probe.find_shape_hint(2, 512, 128, True, 32, 0, 0, 0) == (16, 2, 64, 1, 0)
    epoch = probe.shape_epoch()
    probe.shape_hint_clear()
    assert probe.shape_epoch() == epoch + 1
    assert probe.find_shape_hint(2, 512, 128, True, 32, 0, 0, 0) is None


@pytest.mark.parametrize("op", ["STFT", "spectral", "", "fft ", "cqt\0"])
def test_unknown_op_changes_nothing(op):
    probe.shape_hint_clear()
    probe.set_shape_hint("fft", 64, 0, False, 32, "", 0, 0, 4, 0, 0, 0)
    epoch = probe.shape_epoch()
    for module in (probe, _nvrun):
        before = module.shape_epoch()
        with pytest.raises(ValueError) as info:
            module.set_shape_hint(op, 64, 0, False, 32, "", 0, 0, 8, 0, 0, 0)
        assert str(info.value) == "set_shape_hint: op must be stft/istft/mel/fft/rfft/cqt"
        assert module.shape_epoch() == before
    assert probe.shape_epoch() == epoch
    assert probe.find_shape_hint(4, 64, 0, False, 32, 0, 0, 0) == (4, 0, 0, 0, 0)


def test_epoch_advances_once_per_change():
    start = _nvrun.shape_epoch()
    hint = ("stft", 1024, 256, True, 64, "power", 0, 0, 8, 2, 64, 0)
    assert _nvrun.set_shape_hint(*hint) is None
    _nvrun.set_shape_hint(*hint)
    assert _nvrun.shape_hint_clear() is None
    _nvrun.shape_hint_clear()
    assert _nvrun.shape_epoch() == start + 4


COMMON = ["op", "n_fft", "odd", "pow2", "frame_len", "schedule", "rader_prime", "bluestein",
          "bluestein_m", "smem", "smem_cap"]
FRAME_KEYS = COMMON + ["core", "staged", "two_for_one", "n1", "n2"]
ISTFT_KEYS = COMMON + ["core", "staged", "two_for_one"]
FFT_KEYS = COMMON + ["core", "staged"]
SPLIT_FFT_KEYS = COMMON + ["n1", "n2", "core", "staged"]


@pytest.fixture(scope="module")
def cap_49152():
    """Device 0 reports 49152 bytes of opt-in shared memory while these tests run."""
    driver = standin()
    _nvrun.route_explain("fft", 8, 1)  # selects device 0
    before = _nvrun.route_explain("fft", 8, 1)["smem_cap"]
    driver.cuda_standin_set_attribute(0, OPT_IN_SHARED, 49152)
    yield
    driver.cuda_standin_set_attribute(0, OPT_IN_SHARED, before)


# (op, n_fft, prec, key order, expected entries); the cap is 49152 bytes.
ROUTES = [
    ("fft", 1024, 1, FFT_KEYS,
     dict(odd=False, pow2=True, frame_len=1024, schedule=[16, 8, 8], rader_prime=0,
          bluestein=False, bluestein_m=0, smem=8192, smem_cap=49152, core="cooley_tukey",
          staged=False)),
    ("rfft", 1024, 1, FFT_KEYS,
     dict(frame_len=512, schedule=[8, 8, 8], smem=4096, core="cooley_tukey", staged=False)),
    ("fft", 1009, 1, FFT_KEYS,
     dict(odd=True, schedule=[1009], rader_prime=1009, bluestein=True, bluestein_m=2048,
          smem=16152, core="bluestein")),
    ("fft", 41, 2, FFT_KEYS, dict(bluestein=True, bluestein_m=84, smem=1328)),
    ("fft", 65536, 1, SPLIT_FFT_KEYS,
     dict(smem=524288, n1=256, n2=256, core="four_step", staged=True)),
    ("rfft", 1000, 1, FFT_KEYS, dict(frame_len=500, schedule=[5, 5, 5, 4], core="mixed")),
    ("stft", 1000, 2, FRAME_KEYS,
     dict(frame_len=500, schedule=[5, 5, 5, 4], smem=8000, core="mixed", staged=False,
          two_for_one=False, n1=0, n2=0)),
    ("stft", 1024, 2, FRAME_KEYS, dict(pow2=True, frame_len=512, schedule=[8, 8, 8])),
    ("istft", 4097, 1, ISTFT_KEYS,
     dict(odd=True, frame_len=4097, schedule=[4097], rader_prime=0, bluestein=True,
          bluestein_m=8232, core="four_step", staged=True, two_for_one=True)),
    ("istft", 1024, 1, ISTFT_KEYS, dict(core="cooley_tukey", staged=False, two_for_one=False)),
    ("istft", 1000, 2, ISTFT_KEYS, dict(core="mixed", staged=False)),
    # Lengths without a frame FFT: explained as one point.
    ("fft", 0, 1, FFT_KEYS, dict(frame_len=1, schedule=[], pow2=False, odd=False)),
    ("fft", 1, 1, FFT_KEYS, dict(frame_len=1, schedule=[], odd=True)),
    ("rfft", -4, 1, FFT_KEYS, dict(frame_len=1, schedule=[])),
    ("istft", 0, 2, ISTFT_KEYS, dict(frame_len=1, schedule=[])),
    ("stft", 1, 1, FRAME_KEYS, dict(frame_len=1, schedule=[], odd=True)),
    # Shared-memory counts past 32 bits: reported whole, and no split is searched with them.
    ("fft", 2**27, 2, FFT_KEYS, dict(smem=2**31, core="cooley_tukey", staged=False)),
    ("stft", 2**30, 1, FRAME_KEYS,
     dict(frame_len=2**29, smem=2**32, core="four_step", staged=True, n1=0, n2=0)),
    # 2^28 + 3 is prime: its Rader stage needs n + 1 more elements.
    ("istft", 2**28 + 3, 2, ISTFT_KEYS,
     dict(rader_prime=2**28 + 3, smem=(2 * (2**28 + 3) + 1) * 16, core="four_step")),
]


@pytest.mark.parametrize("op, n_fft, prec, keys, expected", ROUTES)
def test_route_explanations(cap_49152, op, n_fft, prec, keys, expected):
    d = _nvrun.route_explain(op, n_fft, prec)
    assert list(d) == keys
    assert d["op"] == op and d["n_fft"] == n_fft and d["smem_cap"] == 49152
    assert {k: d[k] for k in expected} == expected
    assert [type(d[k]) for k in ("odd", "pow2", "bluestein", "staged")] == [bool] * 4
    assert int(np.prod(d["schedule"])) == d["frame_len"]


@pytest.mark.parametrize("n_fft", [1000, 1024, 4097, 12, 1009])
def test_mel_and_other_precisions_explain_like_their_references(cap_49152, n_fft):
    stft = _nvrun.route_explain("stft", n_fft, 2)
    assert _nvrun.route_explain("mel", n_fft, 2) == {**stft, "op": "mel"}
    for op in ("stft", "istft", "fft", "rfft"):
        as_float = _nvrun.route_explain(op, n_fft, 1)
        for prec in (0, 3, -1):
            assert _nvrun.route_explain(op, n_fft, prec) == as_float


@pytest.mark.parametrize("op", ["STFT", "cqt", "", "fft2"])
def test_unknown_route_op(cap_49152, op):
    with pytest.raises(ValueError) as info:
        _nvrun.route_explain(op, 1024, 1)
    assert str(info.value) == "route_explain: unknown op " + op


def test_route_explain_selects_the_device_first(cap_49152):
    # The stand-in has one device: selecting ordinal 7 fails before the op is looked at.
    with pytest.raises(RuntimeError, match=r"^src/cuda/context:54: .*DeviceGet.* failed: "):
        _nvrun.route_explain("cqt", 1024, 1, device=7)


def test_route_explain_refuses_lengths_without_a_padded_length(cap_49152):
    with pytest.raises(ValueError, match="bluestein_length: padded length exceeds 2147483647"):
        _nvrun.route_explain("fft", 2**31 - 1, 1)
