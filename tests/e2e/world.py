#!/usr/bin/env python3
"""Builds the private internet of the end-to-end runs.

Reads the program's built-in source table from its source file, gives every
URL a generated body and a behaviour, and writes into OUT:
  nginx.conf     an HTTPS server for the three source hosts and the echo
                 endpoint on port 80, with its own pid and log files
  bodies/        the list bodies
  expected.json  per protocol code: the exact unique count and the working set
  hosts          the /etc/hosts of the sandbox
  proxies.txt    "name address port", one line per proxy of PROXIES
The listed pairs point at the proxies that run.sh starts (see PROXIES).
"""
import json
import os
import random
import re
import sys

SOURCE_HOSTS = {
    "api.proxyscrape.com": "127.0.0.10",
    "www.proxy-list.download": "127.0.0.11",
    "raw.githubusercontent.com": "127.0.0.12",
}
ECHO = ("httpbin.org", "127.0.0.20")

# Proxies in the sandbox, by role. "works" names the labels under which a
# probe succeeds; where lists place them is chosen below.
PROXIES = {
    "tinyproxy": ("127.0.1.1", "8888", {"http"}),
    "tinyproxy-in-socks5-lists": ("127.0.1.2", "8888", set()),
    "microsocks": ("127.0.2.1", "1080", {"socks5"}),
    "microsocks-in-http-lists": ("127.0.2.2", "1080", set()),
    "hpsockd": ("127.0.3.1", "1080", {"socks4", "socks5"}),
    "socks4-only": ("127.0.4.1", "1080", {"socks4"}),
    "silent": ("127.0.6.1", "8080", set()),
    "html-200": ("127.0.6.2", "8080", set()),
    "forbidden": ("127.0.6.3", "8080", set()),
    "socks5-refuses": ("127.0.6.4", "1080", set()),
}
# Where each named proxy is listed.
PLACES = {
    "tinyproxy": "http",
    "tinyproxy-in-socks5-lists": "socks5",
    "microsocks": "socks5",
    "microsocks-in-http-lists": "http",
    "hpsockd": "socks4+socks5",
    "socks4-only": "socks4",
    "silent": "http",
    "html-200": "http",
    "forbidden": "http",
    "socks5-refuses": "socks5",
}

PAIR = re.compile(rb"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{2,5})")


def label(url):
    low = url.lower()
    return "socks5" if "socks5" in low else "socks4" if "socks4" in low else "http"


def chosen(url, code):
    low = url.lower()
    return code == "all" or (code not in ("http", "socks4", "socks5")) or code in low


def read_table(path):
    with open(path) as f:
        urls = re.findall(r'"(https://[^"]+)"', f.read())
    assert len(urls) == 108, len(urls)
    return urls


def main():
    table_source, out = sys.argv[1], sys.argv[2]
    rng = random.Random(20261216)
    urls = read_table(table_source)
    os.makedirs(os.path.join(out, "bodies"), exist_ok=True)

    # Behaviours: most sources serve a list; a few are special. Indices are
    # positions in the table (0-based); each kind is checked to exist.
    by_label = {"http": [], "socks4": [], "socks5": []}
    for i, url in enumerate(urls):
        by_label[label(url)].append(i)
    behaviour = {i: "ok" for i in range(len(urls))}
    behaviour[by_label["http"][5]] = "slow"        # about 3 s, still whole
    behaviour[by_label["http"][6]] = "redirect"    # 302 to a list elsewhere
    behaviour[by_label["http"][7]] = "error-page"  # 503 whose page holds pairs
    behaviour[by_label["http"][8]] = "missing"     # 404, nginx's own page
    behaviour[by_label["socks4"][3]] = "reset"     # connection closed, no answer
    behaviour[by_label["socks5"][4]] = "missing"

    bodies = {}
    dead_serial = 0

    def dead_pairs(n):
        # Closed ports on addresses nothing listens on: refused at once.
        nonlocal dead_serial
        pairs = []
        for _ in range(n):
            dead_serial += 1
            pairs.append("127.0.%d.%d:%d" % (9 + dead_serial // 250, 1 + dead_serial % 250, 10 + dead_serial % 50))
        return pairs

    for i, url in enumerate(urls):
        lab = label(url)
        lines = []
        for name, place in PLACES.items():
            if lab in place.split("+") and rng.random() < 0.5:
                ip, port, _ = PROXIES[name]
                lines.append("%s:%s" % (ip, port))
        lines += dead_pairs(rng.randint(3, 12))
        if i % 9 == 0:
            lines.append(lines[0] if lines else "127.0.5.1:19")  # duplicate inside one body
        if i % 11 == 0:
            lines.append("999.999.999.999:99999")  # matched, never reachable
        rng.shuffle(lines)
        style = i % 4
        if style == 0:
            body = "\r\n".join(lines) + "\r\n"
        elif style == 1:
            body = "<html><body><table>" + "".join("<tr><td>%s</td></tr>" % l for l in lines) + "</table></body></html>\n"
        elif style == 2:
            body = json.dumps({"proxies": [{"proxy": "%s://%s" % (lab, l)} for l in lines]}) + "\n"
        else:
            body = "# free list\n" + "\n".join(lines) + "\njunk 1.2.3 :80 ::: 12.34\n"
        bodies[i] = body

    # Every proxy listed at least once where it belongs, in a plain list.
    for name, place in PLACES.items():
        ip, port, _ = PROXIES[name]
        for lab in place.split("+"):
            i = next(j for j in by_label[lab] if behaviour[j] == "ok")
            bodies[i] += "%s:%s\n" % (ip, port)

    redirected_body = "\n".join(dead_pairs(5)) + "\n"
    error_page = "<html><h1>503 Service Unavailable</h1><p>cached: %s</p></html>" % " ".join(dead_pairs(4))
    slow_body = "\n".join(dead_pairs(6)) + "\n" + "#" * 12000 + "\n"

    conf = []
    conf.append("worker_processes 1;\npid %s/nginx.pid;\nerror_log %s/nginx-error.log;\n" % (out, out))
    conf.append("events { worker_connections 1024; }\nhttp {\n  log_format timed '$msec $request_time $status $host$request_uri';\n  access_log %s/nginx-access.log timed;\n" % out)
    conf.append("  client_body_temp_path %s/tmp; proxy_temp_path %s/tmp; fastcgi_temp_path %s/tmp;\n" % (out, out, out))
    conf.append("  uwsgi_temp_path %s/tmp; scgi_temp_path %s/tmp;\n" % (out, out))
    conf.append("  default_type text/plain;\n  gzip on; gzip_types text/plain application/json; gzip_min_length 0;\n")
    conf.append("  map_hash_bucket_size 512; map_hash_max_size 8192;\n")
    conf.append("  map $host$request_uri $source {\n    default \"\";\n")
    for i, url in enumerate(urls):
        m = re.match(r"https://([^/]+)(/.*)", url)
        key = m.group(1) + m.group(2)
        conf.append('    "%s" "%s-%d";\n' % (key, behaviour[i], i))
    conf.append('    "raw.githubusercontent.com/e2e/moved/list.txt" "ok-moved";\n')
    conf.append("  }\n")
    listen = "".join("    listen %s:443 ssl;\n" % a for a in sorted(set(SOURCE_HOSTS.values())))
    conf.append("  server {\n%s    server_name %s;\n" % (listen, " ".join(SOURCE_HOSTS)))
    conf.append("    ssl_certificate %s/server.pem; ssl_certificate_key %s/server.key;\n" % (out, out))
    conf.append("    root %s/bodies;\n" % out)
    conf.append('    location / {\n      if ($source = "") { return 404; }\n      rewrite ^ /b/$source.txt last;\n    }\n')
    conf.append("    location ~ ^/b/ok- { internal; }\n")
    conf.append("    location ~ ^/b/slow- { internal; gzip off; limit_rate 4k; }\n")
    conf.append("    location ~ ^/b/redirect- { internal; return 302 https://raw.githubusercontent.com/e2e/moved/list.txt; }\n")
    conf.append("    location ~ ^/b/error-page- { internal; return 503 '%s'; }\n" % error_page)
    conf.append("    location ~ ^/b/missing- { internal; return 404; }\n")
    conf.append("    location ~ ^/b/reset- { internal; return 444; }\n")
    conf.append("  }\n")
    conf.append("  server {\n    listen %s:80;\n    server_name %s;\n" % (ECHO[1], ECHO[0]))
    conf.append('    location = /ip {\n      default_type application/json;\n      return 200 \'{\\n  "origin": "$remote_addr"\\n}\\n\';\n    }\n')
    conf.append("    location / { return 404; }\n  }\n}\n")
    with open(os.path.join(out, "nginx.conf"), "w") as f:
        f.write("".join(conf))

    # Bodies as nginx serves them, and what each source yields.
    yields = {}
    for i, url in enumerate(urls):
        kind = behaviour[i]
        text = {"ok": bodies[i], "slow": slow_body, "redirect": redirected_body,
                "error-page": error_page}.get(kind)
        yields[i] = [] if text is None else [(m.group(1).decode(), m.group(2).decode())
                                             for m in PAIR.finditer(text.encode())]
    os.makedirs(os.path.join(out, "bodies", "b"), exist_ok=True)
    os.makedirs(os.path.join(out, "tmp"), exist_ok=True)
    for i in range(len(urls)):
        kind = behaviour[i]
        if kind == "ok":
            text = bodies[i]
        elif kind == "slow":
            text = slow_body
        else:
            continue
        with open(os.path.join(out, "bodies", "b", "%s-%d.txt" % (kind, i)), "w", newline="") as f:
            f.write(text)
    with open(os.path.join(out, "bodies", "b", "ok-moved.txt"), "w") as f:
        f.write(redirected_body)

    works = {"%s:%s" % (ip, port): labels for ip, port, labels in PROXIES.values()}
    expected = {}
    for code in ("http", "socks4", "socks5", "all"):
        seen = {}
        for i, url in enumerate(urls):
            if not chosen(url, code):
                continue
            for ip, port in yields[i]:
                seen.setdefault("%s:%s" % (ip, port), set()).add(label(url))
        working = {}
        for key, labels in seen.items():
            good = works.get(key, set())
            verdicts = {lab in good for lab in labels}
            assert len(verdicts) == 1, "verdict of %s depends on which list wins: %s" % (key, labels)
            if verdicts.pop():
                working[key] = sorted(labels)
        expected[code] = {"unique": len(seen), "working": working}
    with open(os.path.join(out, "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n")
        f.write("".join("%s %s\n" % (addr, host) for host, addr in SOURCE_HOSTS.items()))
        f.write("%s %s\n" % (ECHO[1], ECHO[0]))
    with open(os.path.join(out, "proxies.txt"), "w") as f:
        f.write("".join("%s %s %s\n" % (name, ip, port) for name, (ip, port, _) in PROXIES.items()))
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump({"expected": expected}, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
