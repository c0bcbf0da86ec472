#!/bin/sh
# Runs the application and records its exit status, which WebKitWebDriver does not
# report. QV_APP names the program; its pid goes to QV_STATUS_FILE.pid and its status
# to QV_STATUS_FILE. A signal to this script is passed on to the application.
"$QV_APP" "$@" &
child=$!
echo "$child" > "$QV_STATUS_FILE.pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
echo "$status" > "$QV_STATUS_FILE"
