"""Settings files as bytes, for tests of the real program: the version-1.0
part (header and records) and the extension block of tagged entries that
follows it (layout in store/settings.h and the README)."""

import struct

# The block's tags.
TAG_SCHEME = 0x0001
TAG_ROOT = 0x0002
TAG_FINGERPRINT = 0x0003
TAG_CAPS = 0x0004
TAG_POST_HOST = 0x0005
TAG_SIZES = 0x0006
TAG_AREA = 0x0007
TAG_SAVE_DIRECTORY = 0x0010
TAG_SAVE_FILENAME = 0x0011
TAG_COLOUR = 0x0012
TAG_SOURCE = 0x0013
TAG_PAGES = 0x0014
TAG_SELECTED = 0x0015
TAG_ADD_TO_DOCUMENT = 0x0016

SCHEME_HTTP, SCHEME_HTTPS, SCHEME_UNPROBED = 0, 1, 2
SOURCE_PLATEN, SOURCE_FEEDER, SOURCE_DUPLEX = 0, 1, 2
PAGES_FILES, PAGES_DOCUMENT = 0, 1
COLOUR_RGB24, COLOUR_GRAYSCALE8, COLOUR_BLACK_AND_WHITE1 = 1, 2, 4
FORMAT_PDF, FORMAT_JPEG = 1, 2

BLOCK_MAGIC = b"QExt"
BLOCK_MAX = 8192


def record(name, address, port=80, major=2, minor=63):
    return (name.encode().ljust(48, b"\0")[:48] + address.encode().ljust(28, b"\0")[:28]
            + struct.pack(">iii", port, major, minor))


def settings(format_index=0, resolution_index=0, records=(), magic=b"Quil", version=(1, 0),
             block=b""):
    """The 1.0 part for `records` (made by record()), then `block` (made by
    block(), or b"" for a file without one)."""
    return (magic + struct.pack(">HHiii", version[0], version[1], format_index, resolution_index,
                                len(records)) + b"".join(records) + block)


# --- The extension block, written


def entry(tag, value):
    return struct.pack(">HH", tag, len(value)) + value


def block(entries, version=(1, 0)):
    """A block around entries (each made by entry() or the helpers below)."""
    body = b"".join(entries)
    return BLOCK_MAGIC + struct.pack(">HHI", version[0], version[1], 12 + len(body)) + body


def scheme(index, value):
    return entry(TAG_SCHEME, bytes([index, value]))


def root(index, path):
    return entry(TAG_ROOT, bytes([index]) + path.encode())


def fingerprint(index, digest):
    assert len(digest) == 32
    return entry(TAG_FINGERPRINT, bytes([index]) + digest)


def source_caps(colour_modes, formats, resolutions=(), range_=(0, 0, 0)):
    """One input source's capabilities, for caps()."""
    return {"colour_modes": colour_modes, "formats": formats, "resolutions": list(resolutions),
            "range": tuple(range_)}


def caps(index, sources):
    """`sources`: {SOURCE_*: source_caps(...)} for the sources the scanner has."""
    value = bytes([index, sum(1 << s for s in sources)])
    for s in sorted(sources):
        c = sources[s]
        value += bytes([c["colour_modes"], c["formats"], len(c["resolutions"])])
        value += b"".join(struct.pack(">H", r) for r in c["resolutions"])
        value += struct.pack(">HHH", *c["range"])
    return entry(TAG_CAPS, value)


def save_directory(text):
    return entry(TAG_SAVE_DIRECTORY, text.encode())


def save_filename(text):
    return entry(TAG_SAVE_FILENAME, text.encode())


def colour(index):
    return entry(TAG_COLOUR, struct.pack(">I", index))


def source(index):
    return entry(TAG_SOURCE, struct.pack(">I", index))


def pages(index):
    return entry(TAG_PAGES, struct.pack(">I", index))


def add_to_document(on):
    return entry(TAG_ADD_TO_DOCUMENT, struct.pack(">I", on))


# --- Reading a file the program wrote


def _read_caps(value):
    mask, at, sources = value[0], 1, {}
    for s in range(3):
        if not mask & (1 << s):
            continue
        colour_modes, formats, count = value[at:at + 3]
        at += 3
        resolutions = list(struct.unpack_from(f">{count}H", value, at))
        at += 2 * count
        range_ = struct.unpack_from(">HHH", value, at)
        at += 6
        sources[s] = source_caps(colour_modes, formats, resolutions, range_)
    if at != len(value):
        raise ValueError("capabilities entry longer than its sources")
    return sources


def parse(data):
    """The state a file holds, with the defaults of absent values, as a dict:
    format_index, resolution_index, records (dicts: name, address, port,
    major, minor, scheme, root, fingerprint, caps, post_host, sizes (the raw encoding),
    area (left, top, width, height)), save_directory,
    save_filename, colour_index, source_index, pages_index, selected_index, add_to_document,
    has_block. A 1.0 file of
    version other than 1.0 or a malformed block raises ValueError; unknown
    tags are skipped."""
    major, minor, fmt, res, count = struct.unpack_from(">HHiii", data, 4)
    if (major, minor) != (1, 0) or not 0 <= count <= 10:
        raise ValueError(f"not a file the program writes: version {major}.{minor}, {count} records")
    state = {"format_index": fmt, "resolution_index": res, "records": [],
             "save_directory": "RAM:", "save_filename": "Scan", "colour_index": 0,
             "source_index": 0, "pages_index": 0, "selected_index": 0, "add_to_document": 0,
             "has_block": False}
    for i in range(count):
        raw = data[20 + 88 * i:20 + 88 * (i + 1)]
        if len(raw) != 88:
            raise ValueError(f"record {i} cut short")
        port, vmaj, vmin = struct.unpack_from(">iii", raw, 76)
        state["records"].append({
            "name": raw[:48].split(b"\0")[0].decode(), "address": raw[48:76].split(b"\0")[0].decode(),
            "port": port, "major": vmaj, "minor": vmin,
            "scheme": SCHEME_UNPROBED if port == 443 else SCHEME_HTTP, "root": "/eSCL",
            "fingerprint": None, "caps": None, "post_host": 0, "sizes": None, "area": None})
    rest = data[20 + 88 * count:]
    if not rest:
        return state
    if rest[:4] != BLOCK_MAGIC or len(rest) < 12:
        raise ValueError("bytes after the records are no extension block")
    bmaj, _, length = struct.unpack_from(">HHI", rest, 4)
    if bmaj != 1 or not 12 <= length <= min(len(rest), BLOCK_MAX):
        raise ValueError(f"extension block of version {bmaj} or length {length}")
    state["has_block"] = True
    at = 12
    while at < length:
        if length - at < 4:
            raise ValueError("entry head cut short")
        tag, n = struct.unpack_from(">HH", rest, at)
        value = rest[at + 4:at + 4 + n]
        if len(value) != n or at + 4 + n > length:
            raise ValueError(f"entry {tag:#06x} runs past the block")
        at += 4 + n
        if tag == TAG_SAVE_DIRECTORY:
            state["save_directory"] = value.decode()
        elif tag == TAG_SAVE_FILENAME:
            state["save_filename"] = value.decode()
        elif tag == TAG_COLOUR:
            state["colour_index"] = struct.unpack(">I", value)[0]
        elif tag == TAG_SOURCE:
            state["source_index"] = struct.unpack(">I", value)[0]
        elif tag == TAG_SELECTED:
            state["selected_index"] = value[0]
        elif tag == TAG_PAGES:
            state["pages_index"] = struct.unpack(">I", value)[0]
        elif tag == TAG_ADD_TO_DOCUMENT:
            state["add_to_document"] = struct.unpack(">I", value)[0]
        elif tag == TAG_AREA:
            state["records"][value[0]]["area"] = struct.unpack(">HHHH", value[1:])
        elif tag == TAG_SIZES:
            state["records"][value[0]]["sizes"] = value[1:]
        elif tag in (TAG_SCHEME, TAG_ROOT, TAG_FINGERPRINT, TAG_CAPS, TAG_POST_HOST):
            rec = state["records"][value[0]]
            if tag == TAG_SCHEME:
                rec["scheme"] = value[1]
            elif tag == TAG_ROOT:
                rec["root"] = value[1:].decode()
            elif tag == TAG_FINGERPRINT:
                rec["fingerprint"] = value[1:]
            elif tag == TAG_POST_HOST:
                rec["post_host"] = value[1]
            else:
                rec["caps"] = _read_caps(value[1:])
    return state


def legacy_part(data):
    """The bytes a version-1.0 reader reads: 20 + 88 x N."""
    count = struct.unpack_from(">i", data, 16)[0]
    return data[:20 + 88 * max(0, min(count, 10))]
