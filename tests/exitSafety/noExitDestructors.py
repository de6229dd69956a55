#!/usr/bin/env python3
"""Lists the objects of a program or library that the C++ runtime destroys at exit.

Threads may still run while exit() runs the destructors of static objects: a
JVM does not stop a thread inside an agent's event callback or native method,
nor the agent's own threads, and the daemon leaves its receiver threads
running when it returns from main. A static object with a destructor is then
freed under a thread that still uses it. The compiler registers each such
object with __cxa_atexit, from the file's static initialiser
(_GLOBAL__sub_I_<file>) or, for a static local, from the function that holds
it; those callers are what this check lists. Functions registered on purpose
go through atexit() and are not listed.

    noExitDestructors.py FILE...                     fails when any file has one
    noExitDestructors.py --expect NAME... -- LIBRARY  fails unless one is found in
                                                     a function named with each NAME
                                                     (A|B: either name)
"""
import re, subprocess, sys

FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
REGISTER = re.compile(r"\s(call|jmp)\s+[0-9a-f]+ <__cxa_atexit@plt>")


def registrations(library):
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", library],
                         check=True, capture_output=True, text=True).stdout
    functions = 0
    found = []
    current = None
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            current = m.group(1)
            functions += 1
        elif current is not None and REGISTER.search(line):
            if current != "atexit" and current not in found:
                found.append(current)
    if functions == 0:
        sys.exit(f"{library}: no functions disassembled")
    return found


def main(args):
    expected = []
    if args[:1] == ["--expect"] and "--" in args:
        expected = args[1:args.index("--")]
        args = args[args.index("--") + 1:]
    libraries = args
    if not libraries:
        sys.exit(__doc__)
    failed = False
    for library in libraries:
        found = registrations(library)
        if expected:
            for name in expected:
                if not any(n in function for n in name.split("|") for function in found):
                    print(f"{library}: no object destroyed at exit found in {name}; found: {found}")
                    failed = True
            continue
        for function in found:
            print(f"{library}: {function} registers an object to be destroyed at exit; "
                  "make it with new and never delete it")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
