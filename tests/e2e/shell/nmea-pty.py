#!/usr/bin/env python3
"""A GPS receiver on a pseudo-terminal for the shell tests: prints the terminal's
path on the first line, then writes one RMC sentence every 200 ms until killed or
until the test that started it has gone. With --gga each RMC follows a GGA sentence
(8 satellites, HDOP 0.9, a GPS fix, 545.4 m). With --file PATH it sends the lines of
that file instead, in turn, one a second, repeating the last."""
import os
import sys
import time
import tty

SENTENCE = b"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n"
GGA = b"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
args = sys.argv[1:]
if "--gga" in args:
    SENTENCE = GGA + SENTENCE
LINES, PERIOD = [SENTENCE], 0.2
if "--file" in args:
    with open(args[args.index("--file") + 1], "rb") as track:
        LINES, PERIOD = track.read().splitlines(keepends=True), 1.0

parent = os.getppid()
master, slave = os.openpty()
tty.setraw(slave)  # no echo or line editing between the two ends
os.set_blocking(master, False)  # a full queue (nobody reading) drops the sentence
print(os.ttyname(slave), flush=True)
i = 0
while os.getppid() == parent:
    try:
        os.write(master, LINES[min(i, len(LINES) - 1)])
    except OSError:
        pass
    i += 1
    time.sleep(PERIOD)
