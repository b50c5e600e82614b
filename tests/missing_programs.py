#!/usr/bin/env python3
"""Stands in for a whole-program test whose programs are not installed.

Run as: missing_programs.py <reason>
Prints the reason. Exits 77, which CTest reports as a skip, or 1 under CI (CI=true), where every
test must run."""
import os
import sys

reason = sys.argv[1]
if os.environ.get("CI") == "true":
    print(f"error: {reason}; under CI every test runs", flush=True)
    sys.exit(1)
print(f"SKIP: {reason}", flush=True)
sys.exit(77)
