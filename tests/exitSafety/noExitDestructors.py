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

FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$", re.M)
CALL = "<__cxa_atexit@plt>"
REGISTER = re.compile(r"\s(call|jmp)\s+[0-9a-f]+ " + re.escape(CALL))


def demangled(names):
    if not names:
        return names
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", check=True, capture_output=True,
                         text=True).stdout
    return out.splitlines()


def registrations(library):
    # A disassembly holds some 100,000 lines for each MiB of code (many more
    # in a sanitizer build): only the calls of __cxa_atexit and the headers of
    # the functions that make them are looked at, not every line.
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", library],
                         check=True, capture_output=True, text=True).stdout
    if not FUNCTION.search(out):
        sys.exit(f"{library}: no functions disassembled")
    found = []
    at = out.find(CALL)
    while at >= 0:
        line = out.rfind("\n", 0, at) + 1
        if REGISTER.search(out, line, at + len(CALL)):
            header = out.rfind("\n", 0, out.rfind(">:\n", 0, at)) + 1
            caller = FUNCTION.match(out, header)
            name = caller.group(1) if caller else "?"
            if name != "atexit" and name not in found:
                found.append(name)
        at = out.find(CALL, at + len(CALL))
    return demangled(found)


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
