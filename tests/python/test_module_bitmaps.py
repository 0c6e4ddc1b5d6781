"""Bitmap.toArray per colour format on bitmaps whose rows are padded and
which view a region of a larger image: the array is the region's pixels
(numpy slicing of the source is the reference) and always a copy."""
import numpy as np
import pytest

import quorvane
import quorvane_test_support as support

F = quorvane.ColorFormat
LAYOUTS = [  # format, channels (0: two dimensions), element type
    (F.GRAY, 0, np.uint8),
    (F.RGB, 3, np.uint8),
    (F.RGBA, 4, np.uint8),
    (F.GRAY16, 0, np.uint16),
]


def source_pixels(channels, dtype, rows=9, cols=13, seed=1):
    shape = (rows, cols) if channels == 0 else (rows, cols, channels)
    return np.random.default_rng(seed).integers(0, np.iinfo(dtype).max, size=shape, endpoint=True).astype(dtype)


@pytest.mark.parametrize("fmt, channels, dtype", LAYOUTS, ids=[l[0].name for l in LAYOUTS])
@pytest.mark.parametrize("padding, region", [
    (0, (0, 0, 13, 9)),   # packed, the whole image
    (7, (0, 0, 13, 9)),   # padded rows, odd padding
    (5, (3, 2, 6, 4)),    # a region of a padded image
    (0, (1, 4, 12, 5)),   # a region of a packed image
])
def test_to_array_reads_through_the_row_stride(fmt, channels, dtype, padding, region):
    pixels = source_pixels(channels, dtype)
    x, y, w, h = region
    # Padding in elements: OpenCV keeps 16-bit rows 2-byte aligned.
    bitmap = support.strided_bitmap(int(fmt), pixels, padding * pixels.itemsize, x, y, w, h)
    assert (bitmap.getWidth(), bitmap.getHeight(), bitmap.getColorFormat()) == (w, h, fmt)
    array = bitmap.toArray()
    assert array.dtype == dtype and array.flags.c_contiguous and array.flags.owndata
    assert array.shape == ((h, w) if channels == 0 else (h, w, channels))
    np.testing.assert_array_equal(array, pixels[y:y + h, x:x + w])

    # Always a copy: changing one array changes neither another one nor the bitmap.
    again = bitmap.toArray()
    array[...] = 0
    np.testing.assert_array_equal(again, pixels[y:y + h, x:x + w])
    np.testing.assert_array_equal(bitmap.toArray(), pixels[y:y + h, x:x + w])
    # ... and it outlives the bitmap.
    del bitmap
    np.testing.assert_array_equal(again, pixels[y:y + h, x:x + w])


def test_unsupported_format(capfd):
    pixels = np.zeros((4, 5), dtype=np.float32)
    bitmap = support.strided_bitmap(8, pixels, 4, 0, 0, 5, 4)
    assert bitmap.getColorFormat().name == "???" and bitmap.getColorFormat().value == 8
    with pytest.raises(RuntimeError) as error:
        bitmap.toArray()
    assert str(error.value) == "Quorvane Unsupported color format: 8"
    assert capfd.readouterr().err == "Quorvane ERROR: Unsupported color format: 8\n"


def test_bitmap_cannot_be_made_or_changed():
    with pytest.raises(TypeError, match="quorvane.Bitmap: No constructor defined"):
        quorvane.Bitmap()
    bitmap = support.strided_bitmap(int(F.GRAY), source_pixels(0, np.uint8), 0, 0, 0, 13, 9)
    assert [m for m in dir(bitmap) if not m.startswith("_")] == ["getColorFormat", "getHeight", "getWidth", "toArray"]
