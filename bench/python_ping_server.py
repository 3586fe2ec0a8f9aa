#!/usr/bin/env python3
"""The baseline a user would otherwise write: Python's SimpleXMLRPCServer with one "ping".

Usage: python_ping_server.py PORT   (prints "READY PORT" once listening)
"""
import sys
from xmlrpc.server import SimpleXMLRPCServer


def ping():
    return 0


def main():
    port = int(sys.argv[1])
    # Request logging off: one stderr line per call would be measured too.
    with SimpleXMLRPCServer(("127.0.0.1", port), logRequests=False) as server:
        server.register_function(ping)
        print(f"READY {port}", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
