#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked secrets keyring.
set -euo pipefail
export HOME_FOR_KEYRING=$(mktemp -d)
exec dbus-run-session -- bash -c '
    export XDG_DATA_HOME="$HOME_FOR_KEYRING" XDG_RUNTIME_DIR="$HOME_FOR_KEYRING"
    echo -n "palomir-tests" | gnome-keyring-daemon --unlock --components=secrets > /dev/null
    "$@"
    status=$?
    rm -rf "$HOME_FOR_KEYRING"
    exit $status' keyring "$@"
