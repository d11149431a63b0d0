"""Uncompressed baseline TIFF files (RGBA, 8 or 16 bits, or 32-bit float per channel),
written with the standard library alone, so that every tool in the comparison reads the
same bytes and none of them spends time on decompression."""

import array
import math
import struct
import sys

# Tag numbers of the baseline TIFF fields we write.
_WIDTH, _LENGTH, _BITS, _COMPRESSION, _PHOTOMETRIC = 256, 257, 258, 259, 262
_STRIP_OFFSETS, _SAMPLES, _ROWS_PER_STRIP, _STRIP_BYTES = 273, 277, 278, 279
_PLANAR, _EXTRA_SAMPLES, _SAMPLE_FORMAT = 284, 338, 339

_SHORT, _LONG = 3, 4
_KINDS = {8: ("B", 1, 1), 16: ("H", 2, 1), 32: ("f", 4, 3)}  # array code, bytes, SampleFormat


def write_rgba(path, width, height, depth, rows):
    """Writes an RGBA image; `rows` yields one bytes object per row, native byte order,
    channels R, G, B, A interleaved at the depth's sample type."""
    code, size, sample_format = _KINDS[depth]
    row_bytes = width * 4 * size
    rows_per_strip = max(1, (1 << 20) // row_bytes)
    strips = (height + rows_per_strip - 1) // rows_per_strip
    order = "<" if sys.byteorder == "little" else ">"
    byte_mark = b"II" if order == "<" else b"MM"

    entries = 12
    ifd_size = 2 + entries * 12 + 4
    bits_at = 8 + ifd_size
    formats_at = bits_at + 8
    offsets_at = formats_at + 8
    counts_at = offsets_at + 4 * strips
    data_at = counts_at + 4 * strips
    offsets = [data_at + i * rows_per_strip * row_bytes for i in range(strips)]
    counts = [min(rows_per_strip, height - i * rows_per_strip) * row_bytes for i in range(strips)]

    def entry(tag, kind, count, value):
        if kind == _SHORT and count == 1:
            return struct.pack(order + "HHIHH", tag, kind, count, value, 0)
        return struct.pack(order + "HHII", tag, kind, count, value)

    ifd = struct.pack(order + "H", entries)
    ifd += entry(_WIDTH, _LONG, 1, width)
    ifd += entry(_LENGTH, _LONG, 1, height)
    ifd += entry(_BITS, _SHORT, 4, bits_at)
    ifd += entry(_COMPRESSION, _SHORT, 1, 1)
    ifd += entry(_PHOTOMETRIC, _SHORT, 1, 2)
    ifd += entry(_STRIP_OFFSETS, _LONG, strips, offsets_at) if strips > 1 else entry(_STRIP_OFFSETS, _LONG, 1, offsets[0])
    ifd += entry(_SAMPLES, _SHORT, 1, 4)
    ifd += entry(_ROWS_PER_STRIP, _LONG, 1, rows_per_strip)
    ifd += entry(_STRIP_BYTES, _LONG, strips, counts_at) if strips > 1 else entry(_STRIP_BYTES, _LONG, 1, counts[0])
    ifd += entry(_PLANAR, _SHORT, 1, 1)
    ifd += entry(_EXTRA_SAMPLES, _SHORT, 1, 2)  # unassociated alpha
    ifd += entry(_SAMPLE_FORMAT, _SHORT, 4, formats_at)
    ifd += struct.pack(order + "I", 0)
    assert len(ifd) == ifd_size

    with open(path, "wb") as f:
        f.write(byte_mark + struct.pack(order + "HI", 42, 8))
        f.write(ifd)
        f.write(struct.pack(order + "4H", *([depth] * 4)))
        f.write(struct.pack(order + "4H", *([sample_format] * 4)))
        f.write(struct.pack(order + "%dI" % strips, *offsets))
        f.write(struct.pack(order + "%dI" % strips, *counts))
        assert f.tell() == data_at
        written = 0
        for row in rows:
            assert len(row) == row_bytes
            f.write(row)
            written += 1
        assert written == height


def _quantise(depth, values):
    """0..1 floats as the depth's samples, packed."""
    code = _KINDS[depth][0]
    if depth == 8:
        return array.array(code, [min(255, max(0, int(v * 255.0 + 0.5))) for v in values]).tobytes()
    if depth == 16:
        return array.array(code, [min(65535, max(0, int(v * 65535.0 + 0.5))) for v in values]).tobytes()
    return array.array(code, values).tobytes()


def source_rows(width, height, depth):
    """An opaque picture of crossing waves with a thin white grid over it (so a streak's
    direction shows), the same at every depth up to quantisation. Each channel is a sum or
    product of one wave along x and one along y, so a pixel costs a few additions and
    generation stays fast in pure Python."""
    def waves(n, scale):
        return ([math.sin(i * 0.013 * scale) for i in range(n)], [math.cos(i * 0.057 * scale) for i in range(n)])
    ax, bx = waves(width, 1920.0 / width)
    ay, by = waves(height, 1080.0 / height)
    for y in range(height):
        if y % 64 == 0:
            yield _quantise(depth, [1.0] * (4 * width))
            continue
        ry, gy, by_ = 0.5 + 0.2 * ay[y], 0.2 * by[y], 0.4 * ay[y]
        values = []
        for x in range(width):
            values.extend((ry + 0.2 * bx[x], 0.5 + gy + 0.2 * ax[x], 0.5 + by_ * bx[x], 1.0))
        for x in range(0, width, 64):
            values[4 * x:4 * x + 4] = (1.0, 1.0, 1.0, 1.0)
        yield _quantise(depth, values)


def ramp_map_rows(width, height, step_x, step_y, depth=8):
    """A grey map whose value grows by step_x codes (of 256) per column and step_y per row:
    its slope, and so the streak direction of the slope types, is the same at almost
    every pixel. At 8 bits it wraps at 256, which keeps the steps exact at every depth the
    map is read at; at float it does not wrap (values run past 0..1 on a large frame)."""
    for y in range(height):
        if depth == 8:
            values = bytearray()
            for x in range(width):
                v = (step_x * x + step_y * y) & 255
                values.extend((v, v, v, 255))
            yield bytes(values)
        else:
            top = -min(0, step_x * (width - 1)) - min(0, step_y * (height - 1))
            values = []
            for x in range(width):
                v = (top + step_x * x + step_y * y) / 256.0
                values.extend((v, v, v, 1.0))
            yield _quantise(depth, values)


def dot_rows(width, height, depth):
    """Opaque black with one white pixel in the middle: a tool's streak, drawn."""
    black = _quantise(depth, [0.0, 0.0, 0.0, 1.0] * width)
    cx, cy = width // 2, height // 2
    white = _quantise(depth, [0.0, 0.0, 0.0, 1.0] * cx + [1.0, 1.0, 1.0, 1.0] + [0.0, 0.0, 0.0, 1.0] * (width - cx - 1))
    for y in range(height):
        yield white if y == cy else black


def write_png_rgba8(path, width, height, rows, level=6):
    """An 8-bit RGBA PNG of the same rows (filter 0 on every row), for the rows of the
    comparison that read and write PNG as users' 8-bit frames mostly are."""
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    packer = zlib.compressobj(level)
    body = []
    for row in rows:
        assert len(row) == width * 4
        body.append(packer.compress(b"\0" + row))
    body.append(packer.flush())
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", b"".join(body)))
        f.write(chunk(b"IEND", b""))
