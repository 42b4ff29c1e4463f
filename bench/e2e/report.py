#!/usr/bin/env python3
"""Turns bench/run-e2e.sh's measurements into the printed report, the table
in docs/performance.md (between its bench markers) and docs/performance.png.

    report.py RESULTS_TSV FACTS_TSV [--doc FILE] [--plot FILE]
"""
import argparse, csv, datetime, os, subprocess, sys, tempfile

BEGIN, END = "<!-- bench:begin -->", "<!-- bench:end -->"

ap = argparse.ArgumentParser()
ap.add_argument("results")
ap.add_argument("facts")
ap.add_argument("--doc")
ap.add_argument("--plot")
a = ap.parse_args()

rows = list(csv.DictReader(open(a.results), delimiter="\t"))
for r in rows:
    for k in r:
        if k != "route":
            r[k] = float(r[k])
facts = {}
grpc = {}
for line in open(a.facts):
    f = line.rstrip("\n").split("\t")
    if f[0] == "grpc":
        grpc[f[1]] = float(f[2])
    else:
        facts[f[0]] = f[1:]

ncpu, cpu_model = facts["machine"][0], facts["machine"][1]
all_cores = int(facts["layout"][0])
first_core = int(facts["layout"][3]) if len(facts["layout"]) > 3 else 0
servers = "%d-%d" % (first_core + 1, first_core + all_cores)
routes = ["getnowblock", "createtransaction", "getblockbynum"]
labels = {"getnowblock": "GET /wallet/getnowblock", "createtransaction": "POST /wallet/createtransaction",
          "getblockbynum": "GET /wallet/getblockbynum?num=5"}


def ms(us):
    return "%.2f" % (us / 1000)


def mib(kib):
    return "%.1f" % (kib / 1024)


def ratio(x, y):
    return "%.2f" % (x / y) if y else "-"


# --- the main table
head = ["route", "cores", "conns", "gateway req/s", "nginx req/s", "ratio", "gateway p50/p99 ms",
        "nginx p50/p99 ms", "p99 ratio", "gateway CPU s/100k", "nginx CPU s/100k", "CPU ratio",
        "gateway RSS MiB", "nginx RSS MiB", "backend core busy", "stolen gateway / nginx", "gateway page faults/req"]
table = []
for r in rows:
    table.append([labels[r["route"]], "%d" % r["cores"], "%d" % r["conns"], "%.0f" % r["gw_rps"], "%.0f" % r["ng_rps"],
                  ratio(r["gw_rps"], r["ng_rps"]), ms(r["gw_p50"]) + " / " + ms(r["gw_p99"]),
                  ms(r["ng_p50"]) + " / " + ms(r["ng_p99"]), ratio(r["gw_p99"], r["ng_p99"]),
                  "%.2f" % r["gw_cpu"], "%.2f" % r["ng_cpu"], ratio(r["gw_cpu"], r["ng_cpu"]),
                  mib(r["gw_rss"]), mib(r["ng_rss"]), "%.0f%%" % (100 * r["backend_util"]),
                  "%.0f%% / %.0f%%" % (100 * r["gw_steal"], 100 * r["ng_steal"]), "%.4f" % r["gw_faults"]])
worst_steal = max(max(r["gw_steal"], r["ng_steal"]) for r in rows)


def find(route, cores, conns):
    for r in rows:
        if r["route"] == route and r["cores"] == cores and r["conns"] == conns:
            return r
    return None


# --- gRPC ceiling
grpc_table = []
for route in routes:
    r = find(route, all_cores, 64)
    if r is None:
        continue
    best = max(x["gw_rps"] for x in rows if x["route"] == route and x["cores"] == all_cores)
    grpc_table.append([labels[route], "%.0f" % grpc[route], "%.0f" % best, ratio(best, grpc[route])])

# --- scaling: each point against N x its own one-core rate and against nginx on the same cores
scale_table = []
for route in routes:
    one = find(route, 1, 64)
    for r in sorted((x for x in rows if x["route"] == route and x["conns"] == 64), key=lambda x: x["cores"]):
        n = r["cores"]
        scale_table.append([labels[route], "%d" % n, "%.0f" % r["gw_rps"],
                            ratio(r["gw_rps"], n * one["gw_rps"]) if one else "-",
                            ratio(r["gw_rps"], r["ng_rps"]),
                            ratio(r["gw_cpu"], one["gw_cpu"]) if one else "-",
                            ratio(r["ng_cpu"], one["ng_cpu"]) if one else "-",
                            "%.0f%%" % (100 * r["backend_util"])])

pc, p_rps, p_p50, p_p99, d_rps, d_p50, d_p99, peak = [float(x) for x in facts["paced"]]
idle_gw, idle_ng, load_gw, load_ng, held_gw, held_ng, held_n = [float(x) for x in facts["memory"]]
e_rps, e_p50, e_p99, ne_rps, ne_p50, ne_p99 = [float(x) for x in facts["even"]]
idle_seconds, idle_cpu = [float(x) for x in facts["idle"]]

# --- aims
aims = []


def scaling(route, cores):
    r, one = find(route, cores, 64), find(route, 1, 64)
    return r["gw_rps"] / (cores * one["gw_rps"]) if r and one else None


small, small1 = find("createtransaction", all_cores, 64), find("createtransaction", 1, 64)
if small1 is not None:
    v = small1["gw_rps"] / small1["ng_rps"]
    aims.append(("small reply (createtransaction, 64 conns), 1 core vs nginx", v, ">= 0.75", v >= 0.75))
if small is not None and all_cores > 1:
    v = small["gw_rps"] / small["ng_rps"]
    aims.append(("small reply, %d cores vs nginx" % all_cores, v, ">= 0.60", v >= 0.6))
for route, name in (("createtransaction", "small reply"), ("getnowblock", "getnowblock")):
    for cores in sorted({c for c in (2, all_cores) if 1 < c <= all_cores}):
        want = 0.9 if cores == 2 else 0.8
        v = scaling(route, cores)
        if v is not None:
            aims.append(("%s, %d cores vs %d x its 1-core rate" % (name, cores, cores), v, ">= %.2f" % want, v >= want))
if small is not None and small1 is not None and all_cores > 1:
    v = small["gw_cpu"] / small1["gw_cpu"]
    aims.append(("CPU per small request, %d cores vs 1 core" % all_cores, v, "<= 1.20", v <= 1.2))
nb = find("getnowblock", all_cores, 64)
aims.append(("getnowblock req/s vs nginx static file, %d cores, 64 conns" % all_cores, nb["gw_rps"] / nb["ng_rps"],
             ">= 0.50", nb["gw_rps"] / nb["ng_rps"] >= 0.5))
best_nb = max(x["gw_rps"] for x in rows if x["route"] == "getnowblock" and x["cores"] == all_cores)
aims.append(("getnowblock req/s vs direct gRPC (backend on one core)", best_nb / grpc["getnowblock"], ">= 0.90",
             best_nb / grpc["getnowblock"] >= 0.9))
added = e_p99 - d_p99
# A direct call slower at p99 than the whole gateway path means the baseline
# itself stalled in this run: nothing was measured, so it is no pass.
aims.append(("p99 added over direct gRPC at %.0f req/s (half peak %.0f), ms%s" %
             (e_rps, peak, " (direct call stalled: not measured)" if added < 0 else ""), added / 1000, "< 0.30",
             0 <= added < 300))
# Pages faulted in per reply under steady load: large replies must reuse
# memory the process already has, not map fresh pages each time.
nb1 = find("getnowblock", 1, 64)
if nb1 is not None:
    aims.append(("page faults per getnowblock reply, 1 core, 64 conns", nb1["gw_faults"], "< 0.01",
                 nb1["gw_faults"] < 0.01))
aims.append(("idle gateway CPU over %.0f s, %% of a core" % idle_seconds, 100 * idle_cpu, "< 1.00", idle_cpu < 0.01))
busiest = max(r["backend_util"] for r in rows)
aims.append(("backend core busy at its busiest point (not the limit)", busiest, "< 0.90", busiest < 0.9))
aims.append(("RSS idle, MiB", idle_gw / 1024, "< 30", idle_gw / 1024 < 30))
aims.append(("RSS holding %d idle keep-alive connections, MiB" % held_n, held_gw / 1024, "< 150",
             held_gw / 1024 < 150))

lat_table = [["gateway (even rate, %d conns)" % pc, "%.0f" % e_rps, ms(e_p50), ms(e_p99)],
             ["direct gRPC (our backend client, even rate)", "%.0f" % d_rps, ms(d_p50), ms(d_p99)],
             ["added by the gateway", "", ms(e_p50 - d_p50), ms(added)],
             ["nginx static file (even rate, %d conns)" % pc, "%.0f" % ne_rps, ms(ne_p50), ms(ne_p99)],
             ["gateway (wrk, %d paced conns: a closed loop)" % pc, "%.0f" % p_rps, ms(p_p50), ms(p_p99)]]
mem_table = [["idle", mib(idle_gw), mib(idle_ng), ratio(idle_gw, idle_ng)],
             ["under load (peak sampled)", mib(load_gw), mib(load_ng), ratio(load_gw, load_ng)],
             ["%d idle keep-alive connections" % held_n, mib(held_gw), mib(held_ng), ratio(held_gw, held_ng)]]
aim_table = [[n, "%.2f" % v, want, "yes" if ok else "NO"] for n, v, want, ok in aims]


def text_table(head, body):
    w = [max(len(str(x)) for x in col) for col in zip(head, *body)]
    line = lambda cells: "  " + "  ".join(str(c).rjust(n) if i else str(c).ljust(n) for i, (c, n) in enumerate(zip(cells, w)))
    return "\n".join([line(head)] + [line(b) for b in body])


def md_table(head, body):
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    out += ["| " + " | ".join(b) + " |" for b in body]
    return "\n".join(out)


sections = [
    ("Gateway against nginx serving the same reply as a static file", head, table),
    ("Scaling at 64 connections: each point against N x its own 1-core rate, nginx on the same cores, and CPU per "
     "request against the 1-core figure", ["route", "cores", "gateway req/s", "vs N x 1-core", "vs nginx",
                                           "gateway CPU/req vs 1-core", "nginx CPU/req vs 1-core", "backend busy"],
     scale_table),
    ("gRPC ceiling: h2load straight to the backend on one core, on the gateway's %d cores" % all_cores,
     ["route", "direct gRPC req/s", "gateway best req/s", "ratio"], grpc_table),
    ("Latency at half the gateway's peak getnowblock load",
     ["client", "req/s", "p50 ms", "p99 ms"], lat_table),
    ("Memory (RSS)", ["state", "gateway MiB", "nginx MiB", "ratio"], mem_table),
    ("Aims", ["aim", "measured", "wanted", "met"], aim_table),
]

steal_note = ("Stolen: the share of the server cores' time the hypervisor took during the run (/proc/stat); "
              "up to %.0f%% here%s." % (100 * worst_steal, ", so the figures of those runs undercount what the "
                                         "servers can do" if worst_steal > 0.05 else ""))
host = []
halt_poll, zero_alloc = facts.get("host", ["-", "-"])
if halt_poll != "-":
    host.append("an idle core halts at once (cpuidle haltpoll, 0 ns of polling), so waking a thread that sleeps "
                "costs the waker an interrupt to another core" if int(halt_poll) == 0 else
                "an idle core polls for %.0f us before it halts (cpuidle haltpoll)" % (int(halt_poll) / 1000))
if zero_alloc != "-":
    host.append("the kernel %s every page it allocates, socket buffers included (init_on_alloc)"
                % ("zeroes" if zero_alloc == "on" else "does not zero"))
host_note = "Host: %s." % "; ".join(host) if host else ""
print("e2e: %s cores (%s); backend on core %d, servers on cores %s, load on cores %s; getnowblock JSON %s bytes"
      % (ncpu, cpu_model, first_core, servers, facts["layout"][1], facts["reply"][0]))
print(steal_note)
if host_note:
    print(host_note)
for title, h, body in sections:
    print("\n" + title)
    print(text_table(h, body))

if a.doc:
    when = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")
    md = [BEGIN, "",
          "Measured %s on %s cores, %s (`nproc` %s). Backend on core %d, the server under test on cores %s, "
          "wrk and h2load on cores %s. getnowblock's JSON reply is %s bytes."
          % (when, ncpu, cpu_model, ncpu, first_core, servers, facts["layout"][1], facts["reply"][0]), "", steal_note, ""]
    if host_note:
        md += [host_note, ""]
    for title, h, body in sections:
        md += ["### " + title, "", md_table(h, body), ""]
    if a.plot:
        md += ["![throughput and p99 against cores](%s)" % os.path.basename(a.plot), ""]
    md.append(END)
    block = "\n".join(md)
    old = open(a.doc).read() if os.path.exists(a.doc) else "# Performance\n\n" + BEGIN + "\n" + END + "\n"
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + block + old[old.index(END) + len(END):]
    else:
        new = old.rstrip("\n") + "\n\n" + block + "\n"
    open(a.doc, "w").write(new)

if a.plot:
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "points.dat")
        with open(data, "w") as f:
            for route in routes:
                for who in ("gw", "ng"):
                    f.write("# %s %s\n" % (route, who))
                    for r in sorted((x for x in rows if x["route"] == route and x["conns"] == 64),
                                    key=lambda x: x["cores"]):
                        f.write("%d %.0f %.3f\n" % (r["cores"], r[who + "_rps"], r[who + "_p99"] / 1000))
                    f.write("\n\n")
        plots_rps, plots_p99 = [], []
        idx = 0
        for route in routes:
            for who, name, dash in (("gw", "gateway", 1), ("ng", "nginx", 2)):
                t = "%s %s" % (name, route)
                plots_rps.append("'%s' index %d using 1:2 with linespoints dt %d lw 2 title '%s'" % (data, idx, dash, t))
                plots_p99.append("'%s' index %d using 1:3 with linespoints dt %d lw 2 title '%s'" % (data, idx, dash, t))
                idx += 1
        script = "\n".join([
            "set terminal pngcairo size 1200,520 font ',10'",
            "set output '%s'" % a.plot,
            "set multiplot layout 1,2 title 'kova\\_http vs nginx static file, 64 connections (%s cores, %s)'"
            % (ncpu, cpu_model.replace("'", "")),
            "set xlabel 'server cores'", "set grid", "set key top left", "set xtics 1",
            "set logscale y", "set ylabel 'requests/s'", "set title 'throughput'",
            "plot " + ", ".join(plots_rps),
            "unset logscale y", "set ylabel 'p99 latency, ms'", "set title 'p99 latency'", "set key top right",
            "plot " + ", ".join(plots_p99),
            "unset multiplot"])
        try:
            subprocess.run(["gnuplot"], input=script.encode(), check=True)
        except (OSError, subprocess.CalledProcessError) as e:
            print("report: no plot (%s); scripts/setup installs gnuplot" % e, file=sys.stderr)
