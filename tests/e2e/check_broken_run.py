#!/usr/bin/env python3
"""Checks a whole run in a folder that cannot take its files: the failure is
said in red, the SAVED subtitle does not claim success, every working proxy
is in success.txt or printed after the SAVED lines, no file holds a torn
line, and the exit status is 1.

usage: check_broken_run.py EXPECTED KIND DIR TRANSCRIPT STATUS
KIND is "read-only" (nothing can be created), "full" (files can be
created, no byte can be written) or "part-way" (success.txt takes the one
free block, the result files find none). The protocol code is "all".
"""
import json
import os
import re
import sys

from checks import CSI, check, failures, finish


def main():
    expected_path, kind, folder, transcript_path, status = sys.argv[1:6]
    working = sorted(json.load(open(expected_path))["expected"]["all"]["working"])
    n = len(working)
    text = CSI.sub("", open(transcript_path, encoding="utf-8", errors="replace").read())

    check(status == "1", "exit status %s, not 1" % status)
    if kind == "part-way":
        check("success.txt: " not in text, "a line about success.txt, which was written whole")
    else:
        said = "✗ Could not create success.txt: " if kind == "read-only" else "✗ Could not write success.txt: "
        check(text.count("success.txt: ") == 1, "%d lines about success.txt" % text.count("success.txt: "))
        check(re.search(re.escape(said) + r"\S", text), "no %r with a reason" % said)
    check("Files created successfully!" not in text, "the SAVED subtitle claims success")
    check("Some files could not be written in full!" in text, "no red SAVED subtitle")
    summary = re.findall(r"📁 working_(\w+)_[-_0-9]+\.txt \((.*)\)", text)
    check(summary, "no summary lines")
    for label, said_of_it in summary:
        if kind == "read-only":
            check(said_of_it.startswith("not created: "), "%s file: %r" % (label, said_of_it))
        else:
            check(re.match(r"incomplete, 0 of \d+ proxies: \S", said_of_it), "%s file: %r" % (label, said_of_it))

    head = "✗ No file holds all %d working proxies; here they are:\n" % n
    at = text.find(head)
    if kind == "part-way":
        # success.txt holds them all, so nothing needs printing.
        check(at < 0, "the working proxies printed although success.txt holds them")
        lines = open(os.path.join(folder, "success.txt"), encoding="utf-8").read().split("\n")
        check(lines[-1] == "", "success.txt ends on a torn line")
        check(sorted(lines[:-1]) == working, "success.txt holds %s" % lines[:-1])
    else:
        check(at > text.find("[ SAVED ]") > 0, "no list of the working proxies after the SAVED lines")
        if at >= 0:
            listed = text[at + len(head):].split("\n")[:n]
            check(sorted(listed) == working, "the list holds %s" % listed)
    check(text.find("FINAL STATISTICS") > at, "no final table after the list")
    check("Press ENTER to exit..." in text, "no exit prompt")

    names = sorted(os.listdir(folder))
    if kind == "read-only":
        check(names == [], "files in a read-only folder: %s" % names)
    else:
        for name in names:
            if name == "filler" or (kind == "part-way" and name == "success.txt"):
                continue
            size = os.path.getsize(os.path.join(folder, name))
            check(size == 0, "%s holds %d bytes on a disk with no free block" % (name, size))
        check("success.txt" in names, "no success.txt: %s" % names)

    finish("%s, %s" % (transcript_path, kind))


if __name__ == "__main__":
    main()
