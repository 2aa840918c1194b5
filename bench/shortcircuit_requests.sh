#!/usr/bin/env bash
# Writes the request pairs of the short-circuit cost figures into a folder: for each network a load flow and a
# phase-to-earth short circuit of the very same elements, so that the two whole runs compare like for like.
#   pegase-lf.xml, pegase-sc.xml        the stored 2,869-bus case; every generator gets Rd 0.5, Xd 20, R0 1,
#                                       X0 30 Ω, the fault sits on bus 3 (port 7 of its load element)
#   meshed-lf.xml, meshed-sc.xml        a synthetic meshed network of BUSES buses (default 10,000) at 20 kV:
#                                       a chain of lines, a cross line from every seventh bus back to bus k/2,
#                                       a 1 kW load on every bus, an earthed 0.5 MW infeed every 500 buses, all lines with
#                                       zero-sequence data; the fault sits on bus BUSES/2; fixed seed
# Usage: bench/shortcircuit_requests.sh OUTDIR   (then e.g. bench/file_command.sh build OUTDIR/pegase-sc.xml)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:?usage: $0 OUTDIR}"
buses="${BUSES:-10000}"
mkdir -p "$out"

gzip -dc "$here/data/case2869pegase-loadflow.xml.gz" > "$out/pegase-lf.xml"
sed -e 's#<solve>loadFlow</solve>#<solve>shortCircuit</solve><fault-port-Id>7</fault-port-Id><cc-type>1ph</cc-type>#' \
    -e 's#<type>\(SlackBus\|PVbus\)</type>#&<Rd>0.5</Rd><Xd>20</Xd><R0>1</R0><X0>30</X0>#g' \
    "$out/pegase-lf.xml" > "$out/pegase-sc.xml"

# Element e has ports 2e and 2e+1; loads and infeeds stand from the neutral to their bus (2e + 1), the neutral
# being port 2 (the first load's portIn).
awk -v buses="$buses" -v out="$out" 'BEGIN {
    srand(11)
    id = 1
    body = ""
    for (b = 1; b <= buses; ++b) {
        e = id++
        busPort[b] = 2 * e + 1
        body = body sprintf("<dipole><type>PQbus</type><Id>%d</Id><name>B%d</name><Pload>0.001</Pload>" \
            "<port><Id>%d</Id><IdConnectedPorts>[%s]</IdConnectedPorts></port>" \
            "<port><Id>%d</Id><IdConnectedPorts>[]</IdConnectedPorts></port></dipole>\n", \
            e, b, 2 * e, e == 1 ? "" : "2", 2 * e + 1)
    }
    for (b = 1; b < buses; ++b) body = body line(b, b + 1)
    for (b = 14; b <= buses; b += 7) body = body line(b, int(b / 2))
    for (b = 1; b <= buses; b += 500) {
        e = id++
        body = body sprintf("<dipole><type>%s</type><Id>%d</Id><name>G%d</name><V>20</V><Pgen>0.5</Pgen><Rd>0.2</Rd><Xd>4</Xd>" \
            "<R0>0.3</R0><X0>6</X0><port><Id>%d</Id><IdConnectedPorts>[2]</IdConnectedPorts></port>" \
            "<port><Id>%d</Id><IdConnectedPorts>[%d]</IdConnectedPorts></port></dipole>\n", \
            b == 1 ? "SlackBus" : "PVbus", e, e, 2 * e, 2 * e + 1, busPort[b])
    }
    header = "<grid-voltage>20000</grid-voltage>\n<neutral-port-Id>2</neutral-port-Id>\n"
    printf "<solve>loadFlow</solve>\n%s<dipoles>\n%s</dipoles>\n", header, body > (out "/meshed-lf.xml")
    printf "<solve>shortCircuit</solve>\n%s<cc-type>1ph</cc-type>\n<fault-port-Id>%d</fault-port-Id>\n" \
        "<dipoles>\n%s</dipoles>\n", header, busPort[int(buses / 2)], body > (out "/meshed-sc.xml")
}
function line(from, to,    e, r, x) {
    e = id++
    r = (0.2 + 0.8 * rand()) / 3
    x = 0.2 + 0.8 * rand()
    return sprintf("<dipole><type>Impedance</type><Id>%d</Id><name>L%d</name><R_X>[%.6f, %.6f]</R_X>" \
        "<R0>%.6f</R0><X0>%.6f</X0><port><Id>%d</Id><IdConnectedPorts>[%d]</IdConnectedPorts></port>" \
        "<port><Id>%d</Id><IdConnectedPorts>[%d]</IdConnectedPorts></port></dipole>\n", \
        e, e, r, x, 3 * r, 3 * x, 2 * e, busPort[from], 2 * e + 1, busPort[to])
}'
ls -l "$out"/pegase-lf.xml "$out"/pegase-sc.xml "$out"/meshed-lf.xml "$out"/meshed-sc.xml
