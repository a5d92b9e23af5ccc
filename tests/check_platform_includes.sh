#!/bin/sh
# The host's system headers are included by the platform layer only.
cd "$(dirname "$0")/../src" || exit 2
found=$(grep -rlE '#include <(unistd|fcntl|dirent|signal|spawn|poll|pthread|netdb|crypt|arpa/[a-z]+|netinet/[a-z]+|sys/[a-z_]+)\.h>' . \
        | grep -v -E '^\./server/platform[a-z_]*\.cc$')
if [ -n "$found" ]; then
    echo "system headers outside the platform layer:"
    echo "$found"
    exit 1
fi
exit 0
