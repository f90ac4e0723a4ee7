"""A small reader of .safetensors files into numpy arrays, for the converters beside it.

The format: an unsigned little-endian 64-bit header length N, then N bytes of JSON
({"name": {"dtype": "F32", "shape": [..], "data_offsets": [begin, end]}, ..., "__metadata__": {..}}),
then the tensors' raw little-endian bytes, each at its offsets counted from the end of the header.

    header = read_header(path)            # {name: {"dtype", "shape", "data_offsets"}}
    tensors = load(path)                  # {name: numpy array}, floats as float32
    tensors = load(path, names=[...])     # only these
    tensors = load(path, keep_dtype=True) # F16 stays float16 (BF16 has no numpy type: always float32)

Only numpy is needed. The file is memory-mapped: arrays of the file's own numpy type are read-only
views until converted; float conversions make copies.
"""
import json
import struct

import numpy as np

# safetensors dtype -> numpy little-endian dtype; BF16 is read as uint16 and widened by hand.
_DTYPES = {
    "F64": "<f8", "F32": "<f4", "F16": "<f2", "BF16": "<u2",
    "I64": "<i8", "I32": "<i4", "I16": "<i2", "I8": "i1",
    "U64": "<u8", "U32": "<u4", "U16": "<u2", "U8": "u1",
    "BOOL": "?",
}
_FLOATS = ("F64", "F32", "F16", "BF16")
# A header larger than this is not a safetensors file (the format itself caps it at 100 MB).
_MAX_HEADER = 100 * 1000 * 1000


class SafetensorsError(ValueError):
    pass


def _read_raw_header(path):
    with open(path, "rb") as f:
        head = f.read(8)
        if len(head) != 8:
            raise SafetensorsError(f"{path}: too short to be a safetensors file")
        (length,) = struct.unpack("<Q", head)
        if length > _MAX_HEADER:
            raise SafetensorsError(f"{path}: header length {length} is not plausible")
        text = f.read(length)
        if len(text) != length:
            raise SafetensorsError(f"{path}: header cut short")
        f.seek(0, 2)
        size = f.tell()
    try:
        header = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise SafetensorsError(f"{path}: header is not JSON ({e})") from None
    if not isinstance(header, dict):
        raise SafetensorsError(f"{path}: header is not a JSON object")
    return header, 8 + length, size


def read_header(path):
    """The tensor entries of the header (without "__metadata__"), checked against the file."""
    header, start, size = _read_raw_header(path)
    entries = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        dtype, shape, offsets = entry.get("dtype"), entry.get("shape"), entry.get("data_offsets")
        if dtype not in _DTYPES:
            raise SafetensorsError(f"{path}: {name} has unsupported dtype {dtype!r}")
        if not (isinstance(shape, list) and all(isinstance(d, int) and d >= 0 for d in shape)):
            raise SafetensorsError(f"{path}: {name} has a bad shape {shape!r}")
        if not (isinstance(offsets, list) and len(offsets) == 2 and 0 <= offsets[0] <= offsets[1]):
            raise SafetensorsError(f"{path}: {name} has bad data_offsets {offsets!r}")
        count = int(np.prod(shape, dtype=np.int64)) if shape else 1
        if offsets[1] - offsets[0] != count * np.dtype(_DTYPES[dtype]).itemsize:
            raise SafetensorsError(f"{path}: {name} ({dtype} {shape}) does not fill its {offsets} bytes")
        if start + offsets[1] > size:
            raise SafetensorsError(f"{path}: {name} lies past the end of the file")
        entries[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": list(offsets)}
    return entries


def metadata(path):
    """The header's "__metadata__" (a dict of strings), or {}."""
    header, _, _ = _read_raw_header(path)
    return dict(header.get("__metadata__") or {})


def load(path, names=None, keep_dtype=False):
    """{name: array}. Floats become float32 unless keep_dtype (BF16 always becomes float32)."""
    entries = read_header(path)
    _, start, _ = _read_raw_header(path)
    if names is None:
        wanted = sorted(entries)
    else:
        wanted = list(names)
        missing = [n for n in wanted if n not in entries]
        if missing:
            raise SafetensorsError(f"{path}: no tensor named {', '.join(missing)}")
    data = np.memmap(path, dtype=np.uint8, mode="r")
    out = {}
    for name in wanted:
        entry = entries[name]
        begin, end = entry["data_offsets"]
        raw = data[start + begin:start + end]
        array = raw.view(_DTYPES[entry["dtype"]]).reshape(entry["shape"])
        if entry["dtype"] == "BF16":
            array = (array.astype(np.uint32) << 16).view(np.float32)
        elif entry["dtype"] in _FLOATS and not keep_dtype and entry["dtype"] != "F32":
            array = array.astype(np.float32)
        out[name] = array
    return out
