#!/usr/bin/env python3
"""Checks one end-to-end run: its console transcript, its files and its
exit status against what the world promises (expected.json).

usage: check_run.py EXPECTED CODE TIMEOUT THREADS DIR TRANSCRIPT STATUS [--screen [--wine]]
CODE is the protocol code ("http", "socks4", "socks5", "all"). With --screen
the transcript is a terminal screen read back from tmux rather than the
bytes the program wrote, so only what stays visible is checked. With --wine
the screen was drawn by wine's console, which shows a character beyond
16 bits as two replacement characters (it converts each UTF-16 unit alone).
"""
import json
import os
import re
import sys

from checks import CSI, check, failures, finish

NAMES = {"http": "HTTP/HTTPS", "socks4": "SOCKS4", "socks5": "SOCKS5", "all": "ALL PROTOCOLS"}


def in_order(text, pieces, what):
    pos = 0
    for piece in pieces:
        found = text.find(piece, pos)
        if found < 0:
            failures.append("%s: %r missing (or out of order)" % (what, piece))
            return
        pos = found + len(piece)


def lines_of(path):
    with open(path, "rb") as f:
        data = f.read()
    check(data == b"" or data.endswith(b"\n"), "%s ends mid-line" % path)
    check(b"\r" not in data, "%s holds a carriage return" % path)
    return data.decode().splitlines()


def main():
    expected_path, code, timeout, threads, folder, transcript_path, status = sys.argv[1:8]
    screen = "--screen" in sys.argv[8:]
    wine = "--wine" in sys.argv[8:]
    world = json.load(open(expected_path))["expected"][code]
    unique = world["unique"]
    working = world["working"]  # key -> labels it may carry
    n_working = len(working)

    check(status == "0", "exit status %s" % status)
    raw = open(transcript_path, encoding="utf-8", errors="replace").read()
    text = CSI.sub("", raw)
    if wine:
        # The only such character the checks look for is the files' folder.
        text = text.replace("\ufffd\ufffd", "📁")
    if not screen:
        check(raw.startswith("\x1b[H\x1b[2J"), "the run does not start by clearing the screen")
    # On a screen too: the panel replaces only its own previous draw, so
    # everything printed before its first draw stays, above the last panel.
    head = ["███████╗██╗   ██╗██╗", "SCRAPER & CHECKER", "✓ Timeout: %sms" % timeout,
            "✓ Protocol: %s" % NAMES[code], "✓ Threads: %s" % threads,
            "[ SCRAPING ]", "Scraped %d unique proxies (duplicates removed)" % unique,
            "[ CHECKING ]", "✓ WORKING: "]
    in_order(text, head, "transcript")
    if not screen:
        # On a screen each progress line overwrites the one before.
        progress = re.findall(r"⟳ Scraped: (\d+) unique proxies", text)
        check(progress == [str(k * 500) for k in range(1, unique // 500 + 1)],
              "progress lines %s for %d proxies" % (progress, unique))

    # The last panel: final counts and a full bar.
    panels = list(re.finditer(r"✓ WORKING: (\d+) +│  ✗ DEAD: (\d+) +│  ◎ TOTAL: (\d+)", text))
    check(panels, "no live panel")
    if screen:
        # Each draw moved up over exactly the one before: one panel is left.
        check(len(panels) == 1, "%d panels on the screen" % len(panels))
    if panels:
        w, d, t = (int(g) for g in panels[-1].groups())
        check((w, d, t) == (n_working, unique - n_working, unique),
              "last panel shows %d/%d/%d" % (w, d, t))
    check("⟳ CHECKED: %-5d" % unique in text, "last panel's checked count")
    check("[" + "█" * 30 + "] 100.0%" in text, "last panel's bar is not full")

    # Result files: the all file and, where the code allows, one per label.
    names = sorted(os.listdir(folder))
    stamps = {re.match(r"working_all_(.+)\.txt$", n).group(1) for n in names if n.startswith("working_all_")}
    if n_working == 0:
        check(names == ["success.txt"], "files %s for a run with nothing working" % names)
        check("[ SAVED ]" not in text, "a SAVED section with nothing working")
    else:
        check(len(stamps) == 1, "working_all files: %s" % names)
    stamp = stamps.pop() if len(stamps) == 1 else None
    all_lines = []
    buckets = {}
    if stamp:
        all_lines = lines_of(os.path.join(folder, "working_all_%s.txt" % stamp))
        check(sorted(all_lines) == sorted(working), "working_all holds %s" % sorted(all_lines))
        for label in ("http", "socks4", "socks5"):
            name = "working_%s_%s.txt" % (label, stamp)
            if name in names:
                check(code in ("all", label), "%s written for code %s" % (name, code))
                buckets[label] = lines_of(os.path.join(folder, name))
                for key in buckets[label]:
                    check(label in working.get(key, []), "%s in %s" % (key, name))
        allowed = {"success.txt", "working_all_%s.txt" % stamp} | {"working_%s_%s.txt" % (l, stamp) for l in buckets}
        check(set(names) == allowed, "unexpected files: %s" % sorted(set(names) - allowed))
        # Every working proxy sits in the bucket of one of its labels.
        if code == "all":
            check(sum(len(v) for v in buckets.values()) == n_working, "bucket files do not add up")
        summary = dict((l, int(c)) for l, c in re.findall(r"📁 working_(\w+)_%s\.txt \((\d+) proxies\)" % re.escape(stamp), text))
        check(summary.get("all") == n_working, "summary line of the all file: %s" % summary)
        check(sum(c for l, c in summary.items() if l != "all") == n_working, "summary lines do not add up: %s" % summary)
        for label, lines in buckets.items():
            check(summary.get(label) == len(lines), "summary of %s says %s" % (label, summary.get(label)))

    success = lines_of(os.path.join(folder, "success.txt"))
    check(sorted(success) == sorted(working), "success.txt holds %s" % sorted(success))

    # Final table and the exit prompt.
    rate = "%.2f%%" % (100.0 * n_working / unique) if unique else None
    rows = (["[ SAVED ]", "Files created successfully!"] if n_working else []) + ["FINAL STATISTICS", "Working Proxies   %-26d" % n_working,
            "Dead Proxies      %-26d" % (unique - n_working), "Total Checked     %-26d" % unique,
            "Total Time"]
    if rate:
        rows.append("Success Rate      %s" % rate)
    rows.append("Press ENTER to exit...")
    in_order(text, rows, "final table")

    finish("%s, code %s" % (transcript_path, code))


if __name__ == "__main__":
    main()
