#!/bin/sh
# Prints the environment and the arguments this script was started with.
echo "Content-type: text/plain"
echo
echo "The environment of a CGI script, in the order the server made it:"
echo
tr '\0' '\n' < /proc/$$/environ
echo
echo "Arguments ($#):"
for argument in "$@"; do
    echo "  [$argument]"
done
echo
echo "Current directory: $(pwd)"
