#!/usr/bin/env bash
# The figures of crowds, slow readers, the shared pool and the held bytes, for two builds of the server side by
# side in the same minutes: each figure runs against the first program, then against the second, each on a server
# of its own on a free loopback port, with bench/slow_clients.py as the clients.
#
#   bench/crowd_figures.sh BEFORE_PROGRAM AFTER_PROGRAM [FIGURE...]
#
# FIGURE is any of crowd crowd-tls crowd-wide reader pool pool-3s hold storm loops latency options (default: all
# but reader, which takes a quarter of an hour). Every answer is compared with the program's own --file answer.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
before="$1"
after="$2"
shift 2
figures=("$@")
[ ${#figures[@]} -gt 0 ] || figures=(options latency loops crowd crowd-tls crowd-wide storm pool pool-3s hold)
clients="$here/slow_clients.py"
work="$(mktemp -d /tmp/tarvolt-figures-XXXXXX)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# The requests: the IEEE 14 load flow; dynamic studies of the demonstration network whose answers are some 30 MB
# and 100 MB (every step recorded, under a second and some 2 s of calculation); a dynamic study of some 3 s of
# calculation and the longest one a request may ask for (ten million steps, some 7 s), each with a short answer.
cp "$here/../tests/data/ieee14-loadflow.xml" "$work/ieee14.xml"
python3 - "$work" "$here/../src/protocol/demo_request.cpp" <<'EOF'
import sys
work, source = sys.argv[1], open(sys.argv[2]).read()
demo = source[source.index('R"(') + 3:source.index(')";')]
def dynamics(name, t_end, points):
    header = f"<solve>dynamics</solve><t-end>{t_end}</t-end><dt>0.00005</dt><record-points>{points}</record-points>"
    open(f"{work}/{name}.xml", "w").write(demo.replace("<solve>loadFlow</solve>", header))
dynamics("answer30", 13.3, 266000)
dynamics("answer100", 44, 880000)
dynamics("calc3", 210, 50)
dynamics("calc7", 500, 50)
EOF
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

# The expected answer of a request for a program: its --file output without the line feed it adds, from the
# answer's first line on (--file prints the iteration line and the bus rows of a load flow before the answer).
reference() {
    local program="$1" request="$2" out="$3"
    "$program" --file "$request" | python3 -c 'import sys
data = sys.stdin.buffer.read()[:-1]
sys.stdout.buffer.write(data[data.find(b"<status>"):])' >"$out"
}

# Starts the program as a server with the options given; sets port and pid, its log in $work/log.<tag>.
start() {
    local program="$1" tag="$2"
    shift 2
    "$program" --host 127.0.0.1 --port 0 "$@" >"$work/log.$tag" 2>"$work/err.$tag" &
    pid=$!
    for _ in $(seq 200); do
        grep -q "en attente sur le port" "$work/log.$tag" 2>/dev/null && break
        sleep 0.05
    done
    port="$(sed -n 's/.*en attente sur le port \([0-9]*\).*/\1/p' "$work/log.$tag" | head -1)"
}

stop() {
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Runs one figure for both programs: figure_<name> PROGRAM TAG.
both() {
    local name="$1"
    for side in before after; do
        local program="$before"
        [ "$side" = after ] && program="$after"
        printf '%-7s %-11s ' "$side" "$name"
        "figure_$name" "$program" "$side"
    done
}

figure_options() {
    local program="$1"
    local out=""
    for case in "--rate-floor|" "--rate-floor-grace-seconds|1e-9" "--max-connections|" "--max-connections|1e3" \
        "--max-connections|2.5" "--max-connections|99999999999" "--max-connections|7 " "--max-connections| 7" \
        "--max-connections|0x10"; do
        local option="${case%%|*}" value="${case#*|}"
        local said
        said="$(timeout 2 "$program" "$option" "$value" --host 127.0.0.1 --port 0 --workers 0 2>&1 || true)"
        if [[ "$said" == *"en attente"* ]]; then
            # Taken: what the server made of it.
            said="taken: $(grep -E '^connexions simultanées' <<<"$said" | cut -c1-70)"
        else
            said="$(head -1 <<<"$said")"
        fi
        out+=$'\n'"    $option '$value': $said"
    done
    echo "$out"
}

figure_latency() {
    local program="$1" tag="$2"
    reference "$program" "$work/ieee14.xml" "$work/ieee14.$tag.ref"
    start "$program" "$tag" --workers 4
    python3 "$clients" latency "$port" "$work/ieee14.xml" 2000 --reference "$work/ieee14.$tag.ref"
    stop
}

figure_loops() {
    local program="$1" tag="$2"
    start "$program" "$tag" --workers 4
    printf '<ping/>' >"$work/ping.xml"
    printf '<status>ok</status>\n<message>serveur Corvane 2.0.0 joignable (accès libre)</message>\nend\n' >"$work/ping.ref"
    python3 "$clients" loops "$port" "$work/ping.xml" 32 200 --reference "$work/ping.ref"
    stop
}

crowd() {
    local program="$1" tag="$2" addresses="$3" sockets="$4" tls="$5"
    reference "$program" "$work/ieee14.xml" "$work/ieee14.$tag.ref"
    local server_tls=() client_tls=()
    if [ "$tls" = tls ]; then
        server_tls=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
        client_tls=(--tls)
    fi
    start "$program" "$tag" --workers 4 "${server_tls[@]}"
    python3 "$clients" crowd "$port" "$work/ieee14.xml" 60 "$addresses" "$sockets" "${client_tls[@]}" \
        --reference "$work/ieee14.$tag.ref"
    stop
}
figure_crowd() { crowd "$1" "$2" 8 32 plain; }
figure_crowd-tls() { crowd "$1" "$2" 8 32 tls; }
figure_crowd-wide() { crowd "$1" "$2" 20 40 plain; }

figure_reader() {
    local program="$1" tag="$2"
    reference "$program" "$work/answer30.xml" "$work/answer30.$tag.ref"
    start "$program" "$tag" --workers 4 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
    local tls_port="$port" tls_pid="$pid"
    start "$program" "$tag-plain" --workers 4
    # 1.05 times the floor of 32 KiB/s, with the buffers the kernel tunes itself, as a client's are by default.
    python3 "$clients" read "$port" "$work/answer30.xml" 35232 --receive-buffer 0 \
        --reference "$work/answer30.$tag.ref" &
    local plain_client=$!
    python3 "$clients" read "$tls_port" "$work/answer30.xml" 35232 --tls --receive-buffer 0 \
        --reference "$work/answer30.$tag.ref"
    wait "$plain_client"
    stop
    pid="$tls_pid"
    stop
    echo "        error output: $(cat "$work/err.$tag" "$work/err.$tag-plain" | tr '\n' ' ' | cut -c1-200)"
}

pool() {
    local program="$1" tag="$2" calc="$3" loops="$4"
    reference "$program" "$work/ieee14.xml" "$work/ieee14.$tag.ref"
    start "$program" "$tag" --workers 4
    python3 "$clients" pool "$port" "$work/$calc.xml" "$loops" "$work/ieee14.xml" 65 \
        --reference "$work/ieee14.$tag.ref"
    stop
}
figure_pool() { pool "$1" "$2" calc7 32; }
figure_pool-3s() { pool "$1" "$2" calc3 16; }

figure_hold() {
    local program="$1" tag="$2"
    for clients_count in 32 64; do
        start "$program" "$tag" --workers 4
        python3 "$clients" hold "$port" "$work/answer30.xml" "$clients_count" $((clients_count / 32)) "$pid" 25
        stop
    done
    # One answer of some 100 MB, larger than an address's share, read whole by the only client of its address.
    reference "$program" "$work/answer100.xml" "$work/answer100.$tag.ref"
    start "$program" "$tag" --workers 4
    python3 "$clients" read "$port" "$work/answer100.xml" 0 --reference "$work/answer100.$tag.ref"
    stop
}

figure_storm() {
    local program="$1" tag="$2"
    reference "$program" "$work/ieee14.xml" "$work/ieee14.$tag.ref"
    start "$program" "$tag" --workers 4
    python3 "$clients" storm "$port" 20 16 "$work/ieee14.xml" "$work/log.$tag" --reference "$work/ieee14.$tag.ref"
    stop
}

echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB, load $(cut -d' ' -f1-3 /proc/loadavg); $(date -u)"
for figure in "${figures[@]}"; do
    both "$figure"
done
