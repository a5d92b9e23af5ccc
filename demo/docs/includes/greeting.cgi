#!/bin/sh
# Run by the exec cgi directive of includes.shtml: the server reads this
# header block without sending it and inserts the body into the page.
echo "Content-type: text/html"
echo
# Only letters and digits of the query reach the page.
words=$(printf '%s' "$QUERY_STRING" | tr '+' ' ' | tr -cd 'A-Za-z0-9 ')
if [ -n "$words" ]; then
    echo "<p>The script $SCRIPT_NAME was asked for \"$words\".</p>"
else
    echo "<p>The script $SCRIPT_NAME was run with the method $REQUEST_METHOD and no query.</p>"
fi
