# Helpers shared by the scripts that start velunit and the servers around it
# (sourced, not run): the soak, the hygiene checks, the serial device server
# and the Windows suites.

# What to do when the script ends, however it ends: vel_at_exit COMMAND adds
# COMMAND (a shell command line) to the list, which runs last added first,
# with the script's exit status in vel_exit_status.
vel_exit_commands=()
vel_exit_status=0
vel_run_exit_commands() {
    local status=$? i
    vel_exit_status=$status
    for ((i = ${#vel_exit_commands[@]} - 1; i >= 0; i--)); do
        eval "${vel_exit_commands[i]}" || true
    done
    return $status
}
vel_at_exit() { # command
    vel_exit_commands+=("$1")
    trap vel_run_exit_commands EXIT
}

# Ends a process this script started and waits for it; nothing when the
# pid is empty or the process is gone already.
vel_stop_pid() { # pid
    [[ -n $1 ]] || return 0
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# A TCP port of the loopback that nobody listens on at this moment.
vel_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts velunit on a new pseudo-terminal that LINK points at, with its
# output in OUT and LOG (vel_unit_pid: its process), and stops it again at
# exit or at vel_stop_velunit. Ends the script with a failure when no
# pseudo-terminal appears.
vel_unit_pid=
vel_stop_velunit() {
    vel_stop_pid "$vel_unit_pid"
    vel_unit_pid=
}
vel_start_velunit() { # velunit LINK OUT LOG [velunit options...]
    local velunit=$1 link=$2 out=$3 log=$4
    shift 4
    rm -f "$link"
    [[ " ${vel_exit_commands[*]} " == *" vel_stop_velunit "* ]] || vel_at_exit vel_stop_velunit
    "$velunit" --pty --link "$link" "$@" >"$out" 2>"$log" &
    vel_unit_pid=$!
    for _ in $(seq 100); do
        [[ -e $link ]] && return 0
        kill -0 "$vel_unit_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "FAIL: velunit made no pseudo-terminal at $link"
    cat "$out" "$log"
    exit 1
}

# Serves the serial line LINE with ser2net on a free port of the loopback
# (vel_server_port; vel_server_pid: the server), as telnet(rfc2217) or as raw
# TCP, its configuration and log in DIR; stopped at exit or at
# vel_stop_ser2net. It reads only the configuration written here: the
# system's own one serves /dev/ttyS0.
#
# ser2net opens the line for each connection; "local" ignores the modem
# lines, which a pseudo-terminal does not have. telnet(rfc2217) lets the host
# set the line's speed and format and hear of its errors; raw TCP carries the
# bytes and nothing else (no banner either, which would land in the data). A
# block protocol waits for each answer, so every delay on the way adds to
# every exchange: "chardelay: false" has ser2net pass bytes on as they come
# (by default it waits for a pause of two characters, at least 1 ms), and
# nodelay turns off the TCP send delay (Nagle); the library sets it on its
# side.
#
# A free port is only free until someone takes it: ser2net is started again
# on another one when it cannot have it.
vel_server_pid=
vel_server_port=
vel_stop_ser2net() {
    vel_stop_pid "$vel_server_pid"
    vel_server_pid=
}
vel_start_ser2net() { # DIR LINE BAUD rfc2217|raw
    local dir=$1 line=$2 baud=$3 accepter="tcp(nodelay=true)" attempt
    [[ $4 == rfc2217 ]] && accepter="telnet(rfc2217),$accepter"
    [[ " ${vel_exit_commands[*]} " == *" vel_stop_ser2net "* ]] || vel_at_exit vel_stop_ser2net
    for attempt in 1 2 3 4 5; do
        vel_server_port=$(vel_free_port)
        cat >"$dir/ser2net.yaml" <<EOF
%YAML 1.1
---
connection: &unit
    accepter: $accepter,127.0.0.1,$vel_server_port
    enable: on
    options:
      kickolduser: true
      chardelay: false
    connector: serialdev,$line,${baud}n81,local
EOF
        ser2net -n -u -P "$dir/ser2net.pid" -c "$dir/ser2net.yaml" >"$dir/ser2net.log" 2>&1 &
        vel_server_pid=$!
        for _ in $(seq 50); do
            if python3 -c "import socket; socket.create_connection(('127.0.0.1', $vel_server_port), 1).close()" 2>/dev/null; then
                # The probe's connection opened the unit's line; ser2net lets
                # it go again before the host comes.
                sleep 0.3
                return 0
            fi
            kill -0 "$vel_server_pid" 2>/dev/null || break
            sleep 0.1
        done
        echo "ser2net did not come up on port $vel_server_port (attempt $attempt)" >&2
        vel_stop_ser2net
    done
    echo "FAIL: ser2net did not come up; its log:" >&2
    cat "$dir/ser2net.log" >&2 || true
    exit 1
}
