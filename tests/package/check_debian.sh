#!/usr/bin/env bash
# Builds the Debian packages in a copy of the tree and checks them.
echo "check_debian: not written yet" >&2
exit 1
