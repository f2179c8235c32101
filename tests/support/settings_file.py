"""Settings files as bytes, for tests of the real program."""

import struct


def record(name, address, port=80, major=2, minor=63):
    return (name.encode().ljust(48, b"\0")[:48] + address.encode().ljust(28, b"\0")[:28]
            + struct.pack(">iii", port, major, minor))


def settings(format_index=0, resolution_index=0, records=(), magic=b"Quil", version=(1, 0)):
    return (magic + struct.pack(">HHiii", version[0], version[1], format_index, resolution_index,
                                len(records)) + b"".join(records))
