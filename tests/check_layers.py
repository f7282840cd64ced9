#!/usr/bin/env python3
"""Fails when a file of src/ includes a folder above its own.

Usage: check_layers.py SRC_DIR LAYER:BELOW,BELOW ...

Each folder of SRC_DIR is a layer, given bottom-up with the layers it may use
(the build's own table); a layer may also use whatever those use. Only the
host layer speaks the C API of include/.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PUBLIC_HEADER = "tarvelo_adapter.h"
PUBLIC_LAYER = "host"


def main():
    src, entries = sys.argv[1], sys.argv[2:]
    direct = {}
    for entry in entries:
        layer, _, below = entry.partition(":")
        direct[layer] = [b for b in below.split(",") if b]
    reach = {}
    for layer in direct:  # bottom-up, so each layer below is complete
        allowed = {layer}
        for below in direct[layer]:
            if below not in reach:
                sys.exit(f"{layer}: {below} must come before it in the table")
            allowed |= reach[below]
        reach[layer] = allowed

    faults = []
    for folder in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, folder)):
            faults.append(f"src/{folder}: a file outside every layer's folder")
            continue
        if folder not in reach:
            faults.append(f"src/{folder}: a folder that is no layer of the build")
            continue
        for dirpath, _, files in os.walk(os.path.join(src, folder)):
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                shown = os.path.relpath(path, os.path.dirname(src))
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    if included == PUBLIC_HEADER:
                        if folder != PUBLIC_LAYER:
                            faults.append(f"{shown}: includes {included}, which only {PUBLIC_LAYER} may")
                        continue
                    top = included.split("/", 1)[0]
                    if "/" not in included:
                        if not os.path.exists(os.path.join(dirpath, included)):
                            faults.append(f"{shown}: includes {included}, found in no layer")
                        continue
                    if top not in reach:
                        faults.append(f"{shown}: includes {included}, found in no layer")
                    elif top not in reach[folder]:
                        faults.append(f"{shown}: includes {included}: {top} is not below {folder}")
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print(f"{len(reach)} layers, every include runs downward")


if __name__ == "__main__":
    main()
