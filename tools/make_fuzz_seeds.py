#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into <corpus-root>/<target>/
(default fuzz/corpus/):

- boundary_records: small valid records in their array, map and binary-key
  forms, a reply block, and a few malformed inputs;
- runtime_messages: sequences of frames from the runtime, separated by NUL
  bytes, covering every action of the read loop and its refusals;
- discovery_message: WM_COPYDATA data for the discovery window, with and
  without a usable port.

Usage: python3 tools/make_fuzz_seeds.py [corpus-root]
"""

import json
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


def boundary_seeds():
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


# ---- runtime messages ----------------------------------------------------------

BINARY, PING, PONG, CLOSE = b"\x01", b"\x02", b"\x03", b"\x04"


def msg(action, payload=None, **top):
    m = {"action": action}
    if payload is not None:
        m["payload"] = payload
    m.update(top)
    return json.dumps(m, separators=(",", ":"), ensure_ascii=False).encode()


def frames(*parts):
    """One input: the frames joined by the NUL separator."""
    return b"\x00".join(parts)


IDENTITY = {"uuid": "app-1", "name": "App", "channelName": "orders", "channelId": "ch-1", "endpointId": "ep-9"}


def runtime_message_seeds():
    s = {}
    s["authorization"] = frames(
        msg("external-authorization-response", {"uuid": "u-1", "token": "t0k\u00e9n", "file": "token.txt"}),
        msg("authorization-response", {"success": True}),
    )
    s["authorization_refused"] = frames(
        msg("external-authorization-response", {"uuid": "u-2", "token": "t", "file": "/../nested/folder/token"}),
        msg("authorization-response", {"success": "true"}),
    )
    s["authorization_incomplete"] = frames(
        msg("external-authorization-response", {"uuid": "u", "file": "f"}),
        msg("external-authorization-response", {"uuid": "u", "token": "t", "file": 3}),
        msg("external-authorization-response"),
    )
    s["acks"] = frames(
        msg("ack", {"success": True, "data": {"version": "30.1.2"}}, correlationId=1),
        msg("ack", {"success": False, "reason": "internal-nack"}, correlationId=2),
        msg("ack", {"success": 1, "reason": {"b": [1, 2.5, None]}}, correlationId=-1),
        msg("ack", {"success": True}, correlationId=9223372036854775807),
        msg("ack", {"success": True}, correlationId=-9223372036854775808),
        msg("ack", correlationId=7),
        msg("ack", {"success": True}, correlationId=1),
    )
    s["ack_ids_refused"] = frames(
        b'{"action":"ack","correlationId":"3","payload":{"success":true}}',
        b'{"action":"ack","correlationId":3.0,"payload":{"success":true}}',
        b'{"action":"ack","correlationId":3e0,"payload":{"success":true}}',
        b'{"action":"ack","correlationId":9223372036854775808,"payload":{"success":true}}',
        b'{"action":"ack","correlationId":-9223372036854775809}',
    )
    s["desktop_events"] = frames(
        msg("process-desktop-event", dict(IDENTITY, topic="channel", type="connected")),
        msg("process-desktop-event", dict(IDENTITY, topic="channel", type="disconnected")),
        msg("process-desktop-event", dict(IDENTITY, topic="channel", type="client-disconnected")),
        msg("process-desktop-event", {"topic": "channel", "type": "Connected"}),
        msg("process-desktop-event", {"topic": "window", "type": 5}),
        msg("process-desktop-event"),
    )
    s["channel_messages"] = frames(
        msg(
            "process-channel-message",
            {
                "providerIdentity": IDENTITY,
                "senderIdentity": dict(IDENTITY, name="Sender"),
                "ackToSender": {"correlationId": "c-1", "destinationToken": [1, {"x": None}]},
                "action": "quote",
                "payload": {"symbol": "\u00c4BC", "n": 1.5e300},
            },
        ),
        msg("process-channel-message", {"providerIdentity": {"channelId": "no-name"}, "action": "x"}),
        msg("process-channel-message", {"providerIdentity": {"channelName": "orders"}}),
    )
    s["channel_connections"] = frames(
        msg(
            "process-channel-connection",
            {"providerIdentity": IDENTITY, "clientIdentity": dict(IDENTITY, endpointId="ep-2"), "ackToSender": 12},
        ),
        msg("process-channel-connection"),
    )
    s["refused_frames"] = frames(
        msg("ACK", {"success": True}, correlationId=1),
        b'[{"action":"ack"}]',
        b'{"action":1}',
        b"{",
        b" {} trailing",
        b"[" * 128 + b"]" * 128,
        b'{"action":"x","payload":' + b"[" * 128 + b"]" * 128 + b"}",
        b"",
    )
    s["other_frame_kinds"] = frames(
        BINARY + msg("ack", {"success": True}, correlationId=1),
        BINARY + b"\xff\xfe",
        PING,
        PONG + b"\n\n{x",
        CLOSE + msg("authorization-response", {"success": True}),
        CLOSE,
    )
    return s


# ---- discovery window --------------------------------------------------------------


def copydata(text, nul=True):
    data = text.encode("utf-16-le")
    return data + b"\x00\x00" if nul else data


def discovery_message_seeds():
    s = {}
    s["port"] = copydata('{"port":9696}')
    s["port_without_nul"] = copydata('{"port":9696}', nul=False)
    s["port_above_32_bits"] = copydata('{"port":4294967297}')
    s["port_largest"] = copydata(' {"other":[1,{"x":"\u00e9\U0001f600"}],"port":18446744073709551615}\n')
    s["port_negative"] = copydata('{"port":-1}')
    s["port_fraction"] = copydata('{"port":9696.0}')
    s["port_text"] = copydata('{"port":"9696"}')
    s["no_port"] = copydata('{"error":"runtime did not start"}')
    s["not_an_object"] = copydata("[9696]")
    s["not_json"] = copydata('{"port":')
    s["lone_surrogate"] = '{"port":1}'.encode("utf-16-le")[:-2] + b"\x00\xd8}\x00\x00\x00"
    s["odd_size"] = copydata('{"port":7}') + b"\x01"
    s["one_byte"] = b"{"
    s["empty"] = b""
    return s


CORPORA = {
    "boundary_records": (boundary_seeds, ".mp"),
    "runtime_messages": (runtime_message_seeds, ".bin"),
    "discovery_message": (discovery_message_seeds, ".bin"),
}


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    corpus_root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "fuzz", "corpus")
    for target, (make, suffix) in CORPORA.items():
        out = os.path.join(corpus_root, target)
        os.makedirs(out, exist_ok=True)
        all_seeds = make()
        for name, data in all_seeds.items():
            with open(os.path.join(out, name + suffix), "wb") as f:
                f.write(data)
        print(f"{out}: {len(all_seeds)} seeds")


if __name__ == "__main__":
    main()
