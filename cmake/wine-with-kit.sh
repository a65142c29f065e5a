#!/bin/sh
# Runs a Windows program under Wine with folders of DLLs on its search path:
#   wine-with-kit.sh <folder>... -- <wine> <program> [arguments...]
# The folders are absolute Linux paths, reached through drive Z: (the root of the file system).
dirs=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  dirs="${dirs:+$dirs;}Z:$1"
  shift
done
[ "$1" = "--" ] && shift
WINEPATH="$dirs${WINEPATH:+;$WINEPATH}" exec "$@"
