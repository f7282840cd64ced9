#!/usr/bin/env python3
"""Checks what the built library shows the outside: exactly the ten exports,
and for the DLL only Windows system DLLs among its imports."""
import re
import subprocess
import sys

EXPORTS = {
    "d_tarvelo_connect", "d_tarvelo_disconnect",
    "d_tarvelo_channels_create_provider", "d_tarvelo_channels_connect_to_provider",
    "d_tarvelo_channels_disconnect_from_provider", "d_tarvelo_channels_client_dispatch",
    "d_tarvelo_channels_client_dispatch_to_endpoint", "d_tarvelo_desktop_get_version",
    "d_tarvelo_desktop_launch_manifest", "deallocate_vorn_buffer",
}
SYSTEM_DLLS = {
    "kernel32.dll", "msvcrt.dll", "ws2_32.dll", "mswsock.dll", "user32.dll", "shell32.dll",
    "ole32.dll", "bcrypt.dll", "advapi32.dll", "normaliz.dll", "ntdll.dll", "shlwapi.dll",
    "iphlpapi.dll", "crypt32.dll",
}


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def check_so(path):
    out = run("nm", "-D", "--defined-only", path)
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    return names, set()


def check_dll(path, objdump):
    out = run(objdump, "-p", path)
    names = set()
    in_names = False
    for line in out.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_names = True
            continue
        if in_names:
            m = re.match(r"\s+\[\s*\d+\]\s+(\S+)", line)
            if m:
                names.add(m.group(1))
            elif line.strip():
                in_names = False
    imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", out)}
    return names, {d for d in imports if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-")}


def main():
    path = sys.argv[1]
    if path.endswith(".dll"):
        names, foreign = check_dll(path, sys.argv[2])
    else:
        names, foreign = check_so(path)
    ok = True
    if names != EXPORTS:
        print("exports differ: extra", sorted(names - EXPORTS), "missing", sorted(EXPORTS - names))
        ok = False
    if foreign:
        print("imports non-system DLLs:", sorted(foreign))
        ok = False
    print("exports:", len(names), "ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
