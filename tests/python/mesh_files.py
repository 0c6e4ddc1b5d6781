"""Independent readers of the engine's mesh exports: the OBJ and MTL files
parsed with plain Python, the PNG with zlib and numpy (chunks, CRCs,
scanline filters)."""
import struct
import zlib

import numpy as np


def read_obj(path):
    """Vertices, texture coordinates, normals, material library, and the faces
    as (material, [(v, t, n) per corner]) with 0-based indices (None when a
    slot is empty)."""
    data = {"v": [], "vt": [], "vn": [], "faces": [], "mtllib": None}
    material = None
    text = path.read_text()
    assert text.endswith("\n") and "\r" not in text
    for line in text.splitlines():
        words = line.split(" ")
        if words[0] in ("v", "vt", "vn"):
            data[words[0]].append([float(w) for w in words[1:]])
        elif words[0] == "f":
            corners = []
            for corner in words[1:]:
                slots = corner.split("/") + ["", ""]
                corners.append(tuple(int(s) - 1 if s else None for s in slots[:3]))
            data["faces"].append((material, corners))
        elif words[0] == "usemtl":
            material = " ".join(words[1:])
        elif words[0] == "mtllib":
            data["mtllib"] = " ".join(words[1:])
        else:
            raise AssertionError(f"unexpected line {line!r}")
    return data


def read_mtl(path):
    """Materials by name, each a dict of statement -> argument text."""
    materials, current = {}, None
    for line in path.read_text().splitlines():
        key, _, value = line.partition(" ")
        if key == "newmtl":
            current = materials.setdefault(value, {})
        else:
            current[key] = value
    return materials


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    """The image as an array (rows, columns, channels) and its bit depth."""
    raw = path.read_bytes()
    assert raw[:8] == b"\x89PNG\r\n\x1a\n"
    position, chunks = 8, []
    while position < len(raw):
        (length,) = struct.unpack(">I", raw[position : position + 4])
        kind = raw[position + 4 : position + 8]
        body = raw[position + 8 : position + 8 + length]
        (crc,) = struct.unpack(">I", raw[position + 8 + length : position + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        chunks.append((kind, body))
        position += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert interlace == 0
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[color]
    stride = channels * depth // 8  # bytes per pixel
    data = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    rows, previous = [], bytearray(width * stride)
    for y in range(height):
        start = y * (width * stride + 1)
        kind, line = data[start], bytearray(data[start + 1 : start + 1 + width * stride])
        for i in range(len(line)):
            a = line[i - stride] if i >= stride else 0
            b, c = previous[i], previous[i - stride] if i >= stride else 0
            line[i] = (line[i] + [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]) & 0xFF
        rows.append(bytes(line))
        previous = line
    dtype = ">u2" if depth == 16 else np.uint8
    image = np.frombuffer(b"".join(rows), dtype=dtype).reshape(height, width, channels)
    return image.astype(np.int64), depth
