"""Independent readers of the engine's mesh exports: the OBJ and MTL files
parsed with plain Python, the PNG with zlib and numpy (chunks, CRCs,
scanline filters); and the engine configuration that makes the mesh."""
import struct
import zlib

import numpy as np

# The SLAM with the dense reconstruction of the key frames' depth clouds, as
# scripts/main runs it; meshOutputPath names the OBJ file to write.
MESHING = """useSlam: true
slamThread: false
depthPointCloud: true
reconstructionEnabled: true
reconstructionTexturing: true
reconstructionKeyFrameImages: true
waitForFinalReconstruction: true
"""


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
    rowBytes = width * stride
    rows, previous = [], np.zeros(rowBytes, np.int64)
    for y in range(height):
        start = y * (rowBytes + 1)
        kind = data[start]
        line = np.frombuffer(data, np.uint8, rowBytes, start + 1).astype(np.int64)
        if kind == 1:  # sub: running sums along each byte of a pixel
            line = np.cumsum(line.reshape(width, stride), axis=0).reshape(-1)
        elif kind == 2:  # up
            line = line + previous
        elif kind in (3, 4):  # average, Paeth: byte by byte
            out, up = line.tolist(), previous.tolist()
            for i in range(rowBytes):
                a = out[i - stride] if i >= stride else 0
                b = up[i]
                if kind == 3:
                    out[i] = (out[i] + (a + b) // 2) & 0xFF
                else:
                    out[i] = (out[i] + paeth(a, b, up[i - stride] if i >= stride else 0)) & 0xFF
            line = np.array(out, np.int64)
        else:
            assert kind == 0, kind
        line &= 0xFF
        rows.append(line.astype(np.uint8).tobytes())
        previous = line
    dtype = ">u2" if depth == 16 else np.uint8
    image = np.frombuffer(b"".join(rows), dtype=dtype).reshape(height, width, channels)
    return image.astype(np.int64), depth
