#!/usr/bin/env python3
"""Writes the seed corpus of the boundary-record fuzz target into
fuzz/corpus/boundary_records/: small valid records in their array, map and
binary-key forms, a reply block, and a few malformed inputs.

Usage: python3 tools/make_fuzz_seeds.py [output-folder]
"""

import os
import struct
import sys


class Bin(bytes):
    """A MessagePack bin value (plain bytes objects are written as str)."""


def pack(v):
    if v is None:
        return b"\xc0"
    if v is True:
        return b"\xc3"
    if v is False:
        return b"\xc2"
    if isinstance(v, int):
        if 0 <= v <= 0x7F:
            return bytes([v])
        if -32 <= v < 0:
            return struct.pack(">b", v)
        if 0 <= v <= 0xFF:
            return b"\xcc" + struct.pack(">B", v)
        if 0 <= v <= 0xFFFF:
            return b"\xcd" + struct.pack(">H", v)
        if 0 <= v <= 0xFFFFFFFF:
            return b"\xce" + struct.pack(">I", v)
        if v >= 0:
            return b"\xcf" + struct.pack(">Q", v)
        if v >= -128:
            return b"\xd0" + struct.pack(">b", v)
        if v >= -32768:
            return b"\xd1" + struct.pack(">h", v)
        if v >= -(2**31):
            return b"\xd2" + struct.pack(">i", v)
        return b"\xd3" + struct.pack(">q", v)
    if isinstance(v, float):
        return b"\xcb" + struct.pack(">d", v)
    if isinstance(v, Bin):
        assert len(v) <= 0xFF
        return b"\xc4" + bytes([len(v)]) + bytes(v)
    if isinstance(v, (str, bytes)):
        b = v.encode() if isinstance(v, str) else v
        if len(b) <= 31:
            return bytes([0xA0 | len(b)]) + b
        assert len(b) <= 0xFF
        return b"\xd9" + bytes([len(b)]) + b
    if isinstance(v, list):
        assert len(v) <= 15
        return bytes([0x90 | len(v)]) + b"".join(pack(e) for e in v)
    if isinstance(v, dict):
        assert len(v) <= 15
        return bytes([0x80 | len(v)]) + b"".join(pack(k) + pack(x) for k, x in v.items())
    raise TypeError(type(v))


def pairs(*kv):
    """A map whose keys may repeat or be of any kind: written in the given order."""
    out = bytes([0x80 | len(kv)])
    for k, v in kv:
        out += pack(k) + pack(v)
    return out


HANDLE = 0x00007FFE12345678
ENDPOINT = ["uuid-1", "app", "chan", "chan-id", "endpoint-7"]
CACHE_KEY = ["Product", "1.2.3", "Company", "30.1.2"]
KZL = [True, False, False, "C:\\Kzl", "", CACHE_KEY]
KZL_MAP = {
    "noUi": False,
    "disableAutoUpdates": True,
    "doNotLaunch": False,
    "installDirectory": "",
    "workingDirectory": "C:\\work",
    "cacheKey": dict(zip(["productName", "productVersion", "companyName", "runtimeVersion"], CACHE_KEY)),
}
RUNTIME_OPTIONS = ["adapter-uuid", "", "30.1.2", "127.0.0.1", 9696, "--x", "WindowClass", KZL, 1]
RUNTIME_OPTIONS_MAP = {
    "uuid": "adapter-uuid",
    "version": "stable",
    "host": "localhost",
    "port": -1,
    "arguments": "",
    "port_discovery_mode": {"None": None},
    "kzl_options": KZL_MAP,
    "runtime_connect_options": 65535,
}


def seeds():
    s = {}
    # Valid records, array and map forms.
    s["handle_array"] = pack([5])
    s["handle_map"] = pack({"handle": HANDLE})
    s["dispatch_array"] = pack([HANDLE, "client-1", '{"a":[1,2.5,null]}', "topic", False])
    s["dispatch_int_keys"] = pack({4: True, 3: "t\u00e9", 2: "null", 1: "c", 0: 1})
    s["dispatch_bin_keys_extra"] = pack(
        {
            Bin(b"handle"): 1,
            Bin(b"client_id"): Bin(b"client"),
            "extra": [{"x": "y"}, "z", [1, [2]]],
            Bin(b"payload_json"): "{}",
            Bin(b"topic"): "t",
            99: {"k": None},
            Bin(b"is_null"): True,
        }
    )
    s["dispatch_to_endpoint_map"] = pack(
        {
            "handle": 2,
            "destination": dict(zip(["uuid", "name", "channel_name", "channel_id", "endpoint_id"], ENDPOINT)),
            "source": "src",
            "payload_json": "1",
            "topic": "tp",
            "is_null": False,
        }
    )
    s["connect_to_provider_map"] = pack({"handle": 3, "provider_name": "prov", "wait": True})
    s["runtime_connect_array"] = pack([RUNTIME_OPTIONS, "1.1.0", 2**64 - 1])
    s["runtime_connect_map"] = pack({"runtime_options": RUNTIME_OPTIONS_MAP, "version": "v", "runtime_ptr": 7})
    s["launch_manifest_map"] = pack({"handle": 1, "manifest_url": "u", "kzl_options": KZL})
    s["response_array"] = pack(['{"ok":true}', False, False])
    response = pack({"payload_json": "error text", "is_null": False, "is_error": True})
    s["reply_block"] = struct.pack("<Q", len(response)) + response
    # Malformed.
    s["empty"] = b""
    s["duplicate_handle"] = pairs(("handle", 1), ("handle", b"\xff"))
    s["str8_cut_short"] = b"\x95\x01\xd9\x20abc"
    s["invalid_utf8_topic"] = pack([1, "c", "{}", b"\xe2\x82", False])
    s["deep_unknown_key"] = b"\x81\xa5extra" + b"\x91" * 1022 + b"\xc0"
    return s


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "fuzz", "corpus", "boundary_records")
    os.makedirs(out, exist_ok=True)
    all_seeds = seeds()
    for name, data in all_seeds.items():
        with open(os.path.join(out, name + ".mp"), "wb") as f:
            f.write(data)
    print(f"{out}: {len(all_seeds)} seeds")


if __name__ == "__main__":
    main()
