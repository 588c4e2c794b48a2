#!/usr/bin/env bash
# The progress window on a real terminal: a tmux pane runs a receive that
# waits for data with the window shown. Each case checks that the box is
# drawn, that a key (or a click, or a signal) ends the run, and that the
# terminal's modes are exactly what they were before.
#
#   terminal_view_test.sh WINDOW_DEMO [WENDARIS]
#
# With the wendaris command, one more case: a real XModem receive from a
# peer that never sends, shown in the window and cancelled with Esc.
set -u
demo=$1
wendaris=${2:-}
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }
unset TMUX
work=$(mktemp -d)
tm() { tmux -L "wendaris-window-$$" -f /dev/null "$@"; }
cleanup() { tm kill-server >/dev/null 2>&1; sleep 0.2; rm -rf "$work"; }
trap cleanup EXIT
failures=0

tm new-session -d -x 100 -y 30 -s t \
    "cd '$work' && env -i PATH='$PATH' HOME='$work' TERM=xterm-256color LC_ALL=C.UTF-8 PS1='$ ' bash --norc --noprofile" || exit 1
tm set-option -g history-limit 0 >/dev/null

screen() { tm capture-pane -p -t t; }

# wait_for PATTERN: until the pane shows it (at most 10 s).
wait_for() {
    local i
    for i in $(seq 1 100); do
        screen >"$work/screen"
        grep -q -- "$1" "$work/screen" && return 0
        sleep 0.1
    done
    echo "  timed out waiting for: $1"
    sed 's/^/  | /' "$work/screen"
    return 1
}

fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

# run_case NAME ACTION...: starts the demo, checks the box, runs the action
# (a function below), then checks the result line and the modes.
run_case() {
    local name=$1 expect=$2
    shift 2
    tm send-keys -t t "clear; ulimit -c 0; S=\$(stty -g); rm -f pid; '$demo' pid; stty -g | grep -qx \"\$S\" && echo MODES-SAME-$name || echo MODES-CHANGED-$name" Enter
    if ! wait_for "Waiting for the sender"; then fail "$name: no window"; return; fi
    for pattern in "Receiving demo.bin (XModem)" "Total Size: 100000 bytes" \
        "Block Size:   1024" "0%" "50%" "100%" "Waiting for the sender" "[ Cancel ]" "█"; do
        grep -qF -- "$pattern" "$work/screen" || fail "$name: the box lacks '$pattern'"
    done
    grep -qE -- "Transfered: [0-9]+ bytes" "$work/screen" || fail "$name: the box lacks the bytes transferred"
    "$@"
    wait_for "MODES-" || { fail "$name: did not end"; return; }
    grep -q "RESULT $expect" "$work/screen" || [ "$expect" = killed ] || fail "$name: expected RESULT $expect"
    grep -q "MODES-SAME-$name" "$work/screen" || fail "$name: terminal modes not restored"
    grep -q "Transfered:" "$work/screen" && fail "$name: the box is still on the screen"
    echo "ok: $name"
}

keys() { tm send-keys -t t "$@"; }
click_cancel() {
    # The button's cell on the screen (1-based), from the picture.
    local row col
    row=$(grep -n "Cancel ]" "$work/screen" | head -1 | cut -d: -f1)
    # Characters before it are multi-byte: count them as cells.
    local before
    before=$(sed -n "${row}p" "$work/screen" | sed 's/Cancel.*//')
    col=$(($(LC_ALL=C.UTF-8 bash -c 'echo ${#1}' _ "$before") + 1))
    if [ "${1:-}" = x10 ]; then
        # The older report: button, column and row as bytes plus 32.
        keys -l "$(printf '\033[M%b%b%b\033[M%b%b%b' " " "\\$(printf %o $((col + 32)))" "\\$(printf %o $((row + 32)))" \
            "#" "\\$(printf %o $((col + 32)))" "\\$(printf %o $((row + 32)))")"
    else
        keys -l "$(printf '\033[<0;%d;%dM\033[<0;%d;%dm' "$col" "$row" "$col" "$row")"
    fi
}
# Clicks beside the button, other keys and the keys whose codes begin with
# an escape (arrows, function keys) do not cancel.
others_then_esc() {
    keys -l "$(printf '\033[<0;5;5M\033[<0;5;5m')"
    keys -l "$(printf '\033[M %%%%\033[M#%%%%')"  # the older report, at 5,5
    keys Up Left F1 Home x Tab M-x
    sleep 1
    grep -q "RESULT" <(screen) && fail "another key or click cancelled"
    keys Escape
}
signal() { kill "-$1" "$(cat "$work/pid")"; }
resize_then_esc() {
    tm resize-window -t t -x 60 -y 20
    local i ok=0
    for i in $(seq 1 50); do
        screen >"$work/screen"
        # The box now fits 60 columns: its top line is 60 cells wide.
        local top
        top=$(grep -m1 "┌─ Receiving" "$work/screen" | sed 's/ *$//')
        if [ "$(LC_ALL=C.UTF-8 bash -c 'echo ${#1}' _ "$top")" = 60 ]; then
            ok=1
            break
        fi
        sleep 0.1
    done
    [ $ok = 1 ] || { fail "resize: not redrawn at 60 columns"; sed 's/^/  | /' "$work/screen"; }
    keys Escape
    tm resize-window -t t -x 100 -y 30
}

# Stopped from outside: the shell gets its terminal back as it was; after
# fg the window is drawn again and still cancels.
stop_case() {
    tm send-keys -t t "clear; ulimit -c 0; S=\$(stty -g); rm -f pid; '$demo' pid" Enter
    wait_for "Waiting for the sender" || { fail "stop: no window"; return; }
    signal TSTP
    wait_for "Stopped" || { fail "stop: not stopped"; return; }
    grep -q "Transfered:" "$work/screen" && fail "stop: the box stays on the screen while stopped"
    tm send-keys -t t "stty -g | grep -qx \"\$S\" && echo STOPPED-MODES-SAME || echo STOPPED-MODES-CHANGED" Enter
    wait_for "STOPPED-MODES-" || { fail "stop: no answer"; return; }
    grep -q "STOPPED-MODES-SAME" "$work/screen" || fail "stop: modes not restored while stopped"
    tm send-keys -t t "fg" Enter
    wait_for "Cancel ]" || { fail "stop: not drawn again after fg"; return; }
    keys Escape
    wait_for "RESULT" || { fail "stop: did not end after fg"; return; }
    grep -q "RESULT cancelled" "$work/screen" || fail "stop: not cancelled after fg"
    tm send-keys -t t "clear; stty -g | grep -qx \"\$S\" && echo MODES-SAME-stop || echo MODES-CHANGED-stop" Enter
    wait_for "MODES-" && grep -q "MODES-SAME-stop" "$work/screen" || fail "stop: modes not restored at the end"
    echo "ok: stop"
}

run_case esc cancelled keys Escape
run_case ctrl-c cancelled keys C-c
run_case enter cancelled keys Enter
run_case space cancelled keys Space
run_case click cancelled click_cancel
run_case click-x10 cancelled click_cancel x10
run_case other-keys cancelled others_then_esc
run_case sigterm cancelled signal TERM
run_case sigabrt killed signal ABRT
run_case resize cancelled resize_then_esc
stop_case

real_case() {
    tm send-keys -t t "clear; S=\$(stty -g); '$wendaris' receive -p xmodem -l exec:'cat >/dev/null' -d '$work' --display window; echo EXIT-\$?; stty -g | grep -qx \"\$S\" && echo MODES-SAME-real || echo MODES-CHANGED-real" Enter
    wait_for "Receiving UNTITLED.000 (XModem)" || { fail "real: no window"; return; }
    grep -qF "[ Cancel ]" "$work/screen" || fail "real: no Cancel button"
    keys Escape
    wait_for "MODES-" || { fail "real: Esc did not end the transfer"; return; }
    grep -q "EXIT-1" "$work/screen" || fail "real: a cancelled transfer must fail"
    grep -q "MODES-SAME-real" "$work/screen" || fail "real: terminal modes not restored"
    echo "ok: real"
}
if [ -n "$wendaris" ] && [ -x "$wendaris" ]; then real_case; else echo "no wendaris command: the real case skipped"; fi

[ $failures = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all terminal cases passed"
